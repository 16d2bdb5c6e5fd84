/*
 * Turns the argument list into a DevServerCommand in two stages. The loop checks the form of the
 * arguments and gathers option values by name in a map; the code after it copies them into the
 * settings and applies the rules that tie options together. The first problem found ends the parse
 * with its message.
 */
#include "testing/devserver_command.hpp"

#include <algorithm>
#include <map>

namespace velsar::standin {

std::string_view devserver_usage() {
  return "usage: velsar-devserver --listen HOST:PORT --database NAME"
         " [--store DIR | --postgres CONNINFO] [--token TOKEN]"
         " [--tls-cert FILE --tls-key FILE] [--peer-server]";
}

std::expected<DevServerCommand, std::string> parse_devserver_args(
    std::span<const std::string_view> args) {
  static const std::string_view kOptions[] = {"--listen", "--database", "--store", "--postgres",
                                              "--token",  "--tls-cert", "--tls-key"};
  static const std::string_view kFlags[] = {"--peer-server"};
  // The keys view the caller's argument text, which has to stay alive during the call; the values
  // are owned copies.
  std::map<std::string_view, std::string> given;
  DevServerCommand command;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A flag matches only as a whole argument, so "--peer-server=1" gets past this test and is
    // refused below as a flag with a value.
    if (std::find(std::begin(kFlags), std::end(kFlags), arg) != std::end(kFlags)) {
      if (command.server.peer_server) return std::unexpected(std::string(arg) + " given twice");
      command.server.peer_server = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Splits at the first "=" only: "--postgres=host=db" gives the name "--postgres" and the value
    // "host=db".
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (value && std::find(std::begin(kFlags), std::end(kFlags), name) != std::end(kFlags))
      return std::unexpected(std::string(name) + " takes no value");
    if (std::find(std::begin(kOptions), std::end(kOptions), name) == std::end(kOptions))
      return std::unexpected("unknown option " + std::string(name));
    // The next argument is the value whatever it begins with, and ++i keeps the loop from reading
    // it again as an option.
    if (!value) {
      if (i + 1 == args.size()) return std::unexpected(std::string(name) + " needs a value");
      value = args[++i];
    }
    // emplace leaves an existing entry alone and reports false, so a repeat is noticed in either
    // spelling.
    if (!given.emplace(name, std::string(*value)).second)
      return std::unexpected(std::string(name) + " given twice");
  }
  auto take = [&](std::string_view name) -> std::optional<std::string> {
    auto it = given.find(name);
    if (it == given.end()) return std::nullopt;
    return it->second;
  };
  auto listen = take("--listen");
  if (!listen) return std::unexpected(std::string("--listen is required"));
  auto database = take("--database");
  if (!database) return std::unexpected(std::string("--database is required"));
  command.server.listen = *listen;
  command.transactor.database = *database;
  if (auto store = take("--store")) command.transactor.store_dir = *store;
  command.transactor.postgres = take("--postgres");
  if (command.transactor.store_dir && command.transactor.postgres)
    return std::unexpected(std::string("--store and --postgres exclude each other"));
  command.server.token = take("--token");
  if (auto cert = take("--tls-cert")) command.server.tls_cert = *cert;
  if (auto key = take("--tls-key")) command.server.tls_key = *key;
  if (command.server.tls_cert.has_value() != command.server.tls_key.has_value())
    return std::unexpected(std::string("--tls-cert and --tls-key go together"));
  return command;
}

}  // namespace velsar::standin

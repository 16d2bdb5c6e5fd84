// The command line of velsar-devserver:
//   velsar-devserver --listen HOST:PORT --database NAME [--store DIR | --postgres CONNINFO]
//                    [--token TOKEN] [--tls-cert FILE --tls-key FILE] [--peer-server]
// Each option but the flag --peer-server takes one value, as the next argument or after "="
// (--listen=127.0.0.1:0). --peer-server also serves velsar.v1.PeerServer on the same port.
//
// Plain functions; safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "testing/dev_server.hpp"
#include "testing/stand_in_transactor.hpp"

namespace velsar::standin {

struct DevServerCommand {
  StandInOptions transactor;
  DevServerOptions server;
};

// The settings of `args` (the arguments after the program name), or a message saying what is
// wrong: an unknown option, a missing value, a value given to a flag, a repeated option, --listen or --database absent,
// both --store and --postgres, one of --tls-cert and --tls-key without the other.
std::expected<DevServerCommand, std::string> parse_devserver_args(
    std::span<const std::string_view> args);

// The usage text printed with a refusal.
std::string_view devserver_usage();

}  // namespace velsar::standin

/*
 * Checks a PostgreSQL connection string, turns it into a fixed list of libpq parameters, and
 * writes the strings to connect with. parse() fills params_ in layers: what the string gives, then
 * fixed defaults, then a value for options the environment could still set. The set of keywords
 * already handled tells the last layers what to leave alone. resolve_hosts() and attempts() only
 * read the result; the host lists from the first can be passed to the second, which adds the TLS
 * options itself.
 */
#include "store/pg_settings.hpp"

#include <libpq-fe.h>
#include <openssl/crypto.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <set>

namespace velsar::store {

namespace {

// A path that can never exist (/dev/null is not a directory): libpq treats a missing client
// certificate, key, revocation list or password file as absent and reads nothing.
constexpr std::string_view kNoFile = "/dev/null/none";
constexpr std::string_view kDefaultHosts = "/run/postgresql,/var/run/postgresql,/tmp";

struct OptionsFree {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

bool accepted(std::string_view keyword) {
  return std::find(kAcceptedKeywords.begin(), kAcceptedKeywords.end(), keyword) !=
         kAcceptedKeywords.end();
}

std::string process_user_name() {
  if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') return user;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    // The name lives in buf, so it is copied into the returned string before buf is destroyed.
    return found->pw_name;
  }
  return {};
}

// Every libpq option that a PG* environment variable would set when left unset, with the value
// that stands for "unset": libpq's compiled-in default, or an explicit empty value. The list
// comes from the libpq linked in, so options of a newer libpq are covered too.
const std::vector<std::pair<std::string, std::string>>& environment_blockers() {
  static const auto blockers = [] {
    std::vector<std::pair<std::string, std::string>> out;
    std::unique_ptr<PQconninfoOption, OptionsFree> defaults(PQconndefaults());
    for (const PQconninfoOption* o = defaults.get(); o != nullptr && o->keyword != nullptr; ++o) {
      if (o->envvar == nullptr) continue;
      const std::string_view keyword = o->keyword;
      if (keyword == "service") continue;  // never set: an empty service is looked up too
      // The compiled-in default is used because val would already hold what the environment
      // supplied. With PGPORT set, port still gets its built-in number; an option without a
      // default gets an empty value.
      const char* value = o->compiled != nullptr ? o->compiled : "";
      // libpq reads this option as an integer, so empty text cannot stand for unset; 0 means no
      // time limit.
      if (keyword == "connect_timeout" && *value == '\0') value = "0";
      out.emplace_back(keyword, value);
    }
    return out;
  }();
  return blockers;
}

}  // namespace

// For example, key password and value a'b\c give password='a\'b\\c'. The key is written as it is,
// so it must be a plain keyword.
void append_param(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += "='";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
}

std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // The search resumes 10 characters on, the length of "<redacted>", so inserted text is not
  // searched again. With the secret "red", resuming at the same position would match inside the
  // marker for ever.
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + 10)) {
    text.replace(at, secret.size(), "<redacted>");
  }
  return text;
}

// A given password is held twice, in password_ and as a value in params_, so both are overwritten.
// OPENSSL_cleanse is used because a compiler may drop an ordinary write to memory about to be
// freed.
PgSettings::~PgSettings() {
  OPENSSL_cleanse(password_.data(), password_.size());
  for (auto& [key, value] : params_) OPENSSL_cleanse(value.data(), value.size());
}

std::expected<PgSettings, StoreError> PgSettings::parse(std::string_view conninfo) {
  if (const char* service = std::getenv("PGSERVICE"); service != nullptr && *service != '\0') {
    return std::unexpected(StoreError::pool_config(
        "the environment variable PGSERVICE is set; PostgreSQL service files are not read"));
  }
  // c_str() below ends at the first zero byte, so whatever followed one would be silently ignored.
  if (conninfo.find('\0') != std::string_view::npos) {
    return std::unexpected(StoreError::pool_config("the connection string cannot be parsed"));
  }
  std::string text(conninfo);
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsFree> options(PQconninfoParse(text.c_str(), &err));
  OPENSSL_cleanse(text.data(), text.size());
  if (err != nullptr) {
    // libpq's text may quote part of the string, the password perhaps: it is not passed on.
    OPENSSL_cleanse(err, std::char_traits<char>::length(err));
    PQfreemem(err);
  }
  // The null result decides failure, not err, which libpq can leave null when memory runs out.
  if (!options) {
    return std::unexpected(StoreError::pool_config("the connection string cannot be parsed"));
  }

  PgSettings s;
  std::set<std::string> given;
  std::string sslmode = "prefer";
  bool has_host = false, has_hostaddr = false, has_user = false, has_dbname = false;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    // libpq returns every option it knows, with a null val for those the string does not mention;
    // without this test the keyword check would refuse every string.
    if (o->val == nullptr) continue;
    const std::string_view keyword = o->keyword;
    const std::string_view value = o->val;
    if (!accepted(keyword)) {
      return std::unexpected(StoreError::pool_config("connection keyword \"" +
                                                     std::string(keyword) + "\" is not accepted"));
    }
    if (keyword == "sslmode") {
      static constexpr std::string_view kModes[] = {"disable", "allow",     "prefer",
                                                    "require", "verify-ca", "verify-full"};
      if (std::find(std::begin(kModes), std::end(kModes), value) == std::end(kModes)) {
        return std::unexpected(StoreError::pool_config("sslmode must be one of disable, allow, "
                                                       "prefer, require, verify-ca, verify-full"));
      }
      sslmode = value;
      continue;
    }
    if (keyword == "user" && value.empty()) continue;  // the default user applies
    if (keyword == "connect_timeout") {
      int seconds = 0;
      // The end check refuses trailing text such as "10s", and a number too large for int sets ec.
      // Of valid values, -5 is recorded as 0, 1 as 2 and 30 as 30, while params_ keeps the
      // original text.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (ec != std::errc() || end != value.data() + value.size()) {
        return std::unexpected(StoreError::pool_config("connect_timeout must be an integer"));
      }
      // As libpq counts it: zero or less waits for ever, and at least two seconds otherwise.
      s.connect_timeout_ = seconds <= 0 ? 0 : std::max(seconds, 2);
    }
    if (keyword == "password") s.password_ = value;
    has_host |= keyword == "host" && !value.empty();
    has_hostaddr |= keyword == "hostaddr" && !value.empty();
    has_user |= keyword == "user";
    has_dbname |= keyword == "dbname" && !value.empty();
    given.insert(std::string(keyword));
    s.params_.emplace_back(keyword, value);
  }
  if (!has_dbname) {
    return std::unexpected(StoreError::pool_config("the connection string names no database"));
  }
  // An empty host from the string is already in params_, so host can appear twice. The later entry
  // wins, both in libpq and in resolve_hosts().
  if (!has_host && !has_hostaddr) {
    given.insert("host");
    s.params_.emplace_back("host", kDefaultHosts);
  }
  if (!has_user) {
    given.insert("user");
    s.params_.emplace_back("user", process_user_name());
  }
  // A password from the string is kept, since insert() reports its keyword as already present. An
  // empty password alone would send libpq to its password file, so passfile is set as well.
  for (const auto& [keyword, value] : std::initializer_list<std::pair<std::string_view,
                                                                      std::string_view>>{
           {"password", ""},
           {"passfile", kNoFile},
           {"sslcert", kNoFile},
           {"sslkey", kNoFile},
           {"sslcrl", kNoFile},
           {"sslcrldir", kNoFile},
           {"gssencmode", "disable"},
       }) {
    if (given.insert(std::string(keyword)).second) s.params_.emplace_back(keyword, value);
  }
  // Marked as handled without a value, so the next loop adds neither: attempts() appends both for
  // each mode.
  given.insert("sslmode");
  given.insert("sslrootcert");
  for (const auto& [keyword, value] : environment_blockers()) {
    if (given.insert(keyword).second) s.params_.emplace_back(keyword, value);
  }

  // Each entry becomes one connection string, tried in this order. The mode was checked above, so
  // the last branch takes only require, verify-ca and verify-full.
  if (sslmode == "disable") {
    s.ssl_modes_ = {"disable"};
  } else if (sslmode == "allow") {
    s.ssl_modes_ = {"disable", "verify-full"};
  } else if (sslmode == "prefer") {
    s.ssl_modes_ = {"verify-full", "disable"};
  } else {
    s.ssl_modes_ = {"verify-full"};
  }
  return s;
}

namespace {

// Empty items are kept so that hosts and ports stay matched by position: "a,,b" gives three items,
// and empty text gives one empty item, never an empty vector.
std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t comma = list.find(',');
    out.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

}  // namespace

std::expected<std::optional<PgSettings::HostTargets>, std::string> PgSettings::resolve_hosts()
    const {
  std::string host, port;
  for (const auto& [keyword, value] : params_) {
    // An empty hostaddr may be there only to block PGHOSTADDR, so it does not count as given.
    if (keyword == "hostaddr" && !value.empty()) return std::nullopt;
    if (keyword == "host") host = value;
    if (keyword == "port") port = value;
  }
  const std::vector<std::string> hosts = split_list(host);
  const std::vector<std::string> ports = split_list(port);
  // One port serves all hosts; otherwise each host needs its own.
  if (ports.size() != 1 && ports.size() != hosts.size()) {
    return std::unexpected(std::string("the connection string lists ") +
                           std::to_string(ports.size()) + " ports for " +
                           std::to_string(hosts.size()) + " hosts");
  }
  HostTargets out;
  // These lists grow together, one position per target. Hosts "db,/tmp" with ports "5432,5433",
  // where db has addresses A and B, give host "db,db,/tmp", hostaddr "A,B," and port
  // "5432,5432,5433".
  std::vector<std::string> out_hosts, out_addrs, out_ports;
  std::string failures;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string& h = hosts[i];
    const std::string& p = ports.size() == 1 ? ports[0] : ports[i];
    if (h.empty() || h.front() == '/' || h.front() == '@') {  // a socket directory
      out_hosts.push_back(h);
      out_addrs.emplace_back();
      out_ports.push_back(p);
      continue;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type, which would
    // repeat targets.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &found);
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    // A name that fails does not end the loop; its text is returned only if no target is left at
    // the end.
    if (rc != 0) {
      if (!failures.empty()) failures += "; ";
      failures += "could not translate host name \"" + h + "\" to address: " + gai_strerror(rc);
      continue;
    }
    for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
      char text[NI_MAXHOST];
      if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof(text), nullptr, 0,
                        NI_NUMERICHOST) != 0) {
        continue;
      }
      // The name stays beside its address because verify-full compares the certificate with host,
      // not hostaddr.
      out_hosts.push_back(h);
      out_addrs.emplace_back(text);
      out_ports.push_back(p);
    }
  }
  if (out_hosts.empty()) return std::unexpected(failures);
  out.host = join_list(out_hosts);
  out.hostaddr = join_list(out_addrs);
  out.port = join_list(out_ports);
  return out;
}

std::vector<std::string> PgSettings::attempts(std::string_view roots_path,
                                              const HostTargets* targets) const {
  std::vector<std::string> out;
  for (const std::string& mode : ssl_modes_) {
    std::string conninfo;
    for (const auto& [keyword, value] : params_) {
      // The three lists are replaced together, since libpq pairs them by position.
      if (targets != nullptr && (keyword == "host" || keyword == "hostaddr" || keyword == "port")) {
        continue;
      }
      append_param(conninfo, keyword, value);
    }
    if (targets != nullptr) {
      append_param(conninfo, "host", targets->host);
      append_param(conninfo, "hostaddr", targets->hostaddr);
      append_param(conninfo, "port", targets->port);
    }
    append_param(conninfo, "sslmode", mode);
    // Set even for a plain attempt, because an option left out could be taken from PGSSLROOTCERT.
    append_param(conninfo, "sslrootcert", mode == "disable" ? kNoFile : roots_path);
    out.push_back(std::move(conninfo));
  }
  return out;
}

}  // namespace velsar::store

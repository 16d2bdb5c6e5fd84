// PgSettings: what a PostgreSQL connection string may say, checked, and the exact connection
// parameters the store hands to libpq for it.
//
// The string comes from the transactor, so it is outside input. Only connection keywords are
// accepted (kAcceptedKeywords); a keyword that names a local file or a service, or any other, is
// refused. The parameters handed to libpq give every option that libpq would otherwise take from
// a PG* environment variable or a password file an explicit value, so none of those is read:
// - user: as given; when absent or empty, the environment variable USER, else the process's
//   user name;
// - host: as given; when neither host nor hostaddr is given, the socket directories
//   /run/postgresql, /var/run/postgresql and /tmp, in this order;
// - password: as given, else none (the password file is never read);
// - client certificates, revocation lists and password files: none;
// - GSS encryption: off.
// TLS: whenever TLS is used, the server's certificate chain is verified against the trust roots
// given and its host name against the certificate (libpq's verify-full). The string's sslmode
// keeps its meaning for whether TLS is used:
//   disable      plain only
//   allow        plain first, then verified TLS
//   prefer       verified TLS first, then plain (also the default)
//   require, verify-ca, verify-full
//                verified TLS only
// (libpq itself would accept an unverified certificate under allow, prefer and require, and an
// unverified host name under verify-ca.)
//
// Holds the password: a PgSettings is never printed, and its texts never go into an error. It is
// wiped when destroyed. Immutable once built; const objects may be shared between threads.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store_error.hpp"

namespace velsar::store {

inline constexpr std::array<std::string_view, 15> kAcceptedKeywords = {
    "host",           "hostaddr",         "port",
    "dbname",         "user",             "password",
    "sslmode",        "connect_timeout",  "application_name",
    "target_session_attrs", "channel_binding", "keepalives",
    "keepalives_idle", "keepalives_interval", "keepalives_count",
};

class PgSettings {
 public:
  // Checks `conninfo` (key-value or URL form). StoreError::PoolConfig when libpq cannot parse it
  // (the text never quotes the string), when it names a keyword outside kAcceptedKeywords (the
  // text names the keyword), when it names no database or an empty one, when its sslmode is not
  // one of libpq's six, or when the environment variable PGSERVICE is set (libpq would read a
  // service file for it whatever the string says). Connects nowhere.
  static std::expected<PgSettings, StoreError> parse(std::string_view conninfo);

  PgSettings(PgSettings&&) noexcept = default;
  PgSettings& operator=(PgSettings&&) noexcept = default;
  PgSettings(const PgSettings&) = default;
  PgSettings& operator=(const PgSettings&) = default;
  ~PgSettings();

  // The hosts to connect to with every host name resolved to its addresses, as libpq's host,
  // hostaddr and port lists (a name with several addresses is repeated, once per address), so
  // that opening a connection resolves no name on a run-time thread. Socket directories stay
  // as they are. None when the string gives hostaddr itself (libpq then resolves nothing).
  // Blocking (getaddrinfo): run it on the blocking pool. The error text, when no host resolves,
  // names the hosts that did not.
  struct HostTargets {
    std::string host, hostaddr, port;
  };
  std::expected<std::optional<HostTargets>, std::string> resolve_hosts() const;

  // The libpq connection strings to try, in order, to open one connection (two for allow and
  // prefer, else one). `roots_path`: a PEM file of the trusted roots (TrustRoots::path()).
  // `targets`, when given, replaces host, hostaddr and port.
  // The strings hold the password: wipe them after use.
  std::vector<std::string> attempts(std::string_view roots_path,
                                    const HostTargets* targets = nullptr) const;

  // The password given, empty when none; for taking it out of error texts.
  const std::string& password() const { return password_; }

  // The connect_timeout given, in seconds; 0 when none (no time limit).
  int connect_timeout_seconds() const { return connect_timeout_; }

 private:
  PgSettings() = default;

  // Keyword and value pairs for every attempt, the TLS ones aside.
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::string> ssl_modes_;  // the libpq sslmode of each attempt
  std::string password_;
  int connect_timeout_ = 0;
};

// Appends key='value' to a libpq key-value connection string `out` (a space first unless `out`
// is empty), the value's backslashes and single quotes escaped, so no value can add a keyword.
void append_param(std::string& out, std::string_view key, std::string_view value);

// `text` with every occurrence of `secret` replaced by "<redacted>" (unchanged for an empty
// secret).
std::string redact(std::string text, std::string_view secret);

}  // namespace velsar::store

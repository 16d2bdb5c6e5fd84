/*
 * Reads blobs and roots from PostgreSQL through a shared connection pool. create_pool() loads the
 * trust roots, parses the settings and sizes the pool from the processors available;
 * connect_existing() also borrows one connection to prove that the server answers. Both kinds of
 * read go through run_read(), which borrows a connection, runs one statement and hands the result
 * to single_bytea() for checking. Only blob reads then compare the bytes with a digest.
 */
#include "store/postgres_store.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "store/digest.hpp"

namespace velsar::store {

namespace {

constexpr Oid kByteaOid = 17;

// The whole processors a cgroup's CPU quota allows (v2 cpu.max, else v1 cfs files); none when
// there is no quota.
std::optional<std::size_t> cgroup_cpu_limit() {
  long long quota = -1, period = 0;
  if (std::ifstream v2("/sys/fs/cgroup/cpu.max"); v2) {
    std::string q;
    v2 >> q >> period;
    if (!v2 || q == "max") return std::nullopt;
    quota = std::atoll(q.c_str());
  } else {
    std::ifstream q1("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), p1("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    if (!(q1 >> quota) || !(p1 >> period)) return std::nullopt;
  }
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds up, so a quota of 150000 with a period of 100000 gives 249999 / 100000 = 2 processors,
  // and a fraction of one still gives 1.
  return static_cast<std::size_t>(std::max<long long>(1, (quota + period - 1) / period));
}

std::size_t available_processors() {
  std::size_t n = 0;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  // Used when the affinity call fails; hardware_concurrency() may itself return 0, hence the floor
  // of 1.
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  if (auto limit = cgroup_cpu_limit()) n = std::min(n, *limit);
  return std::max<std::size_t>(n, 1);
}

// Column 0 of the statement's only row as bytes; none when there is no row.
ReadResult single_bytea(const PGresult* result) {
  const int rows = PQntuples(result);
  // No row is a normal answer, returned before the column's type is looked at.
  if (rows == 0) return std::optional<std::string>();
  if (rows > 1) {
    return std::unexpected(StoreError::postgres("query returned " + std::to_string(rows) +
                                                " rows where at most one was expected"));
  }
  if (PQnfields(result) < 1) return std::unexpected(StoreError::postgres("query returned no column"));
  if (PQftype(result, 0) != kByteaOid) {
    return std::unexpected(StoreError::postgres("column \"data\" has type oid " +
                                                std::to_string(PQftype(result, 0)) +
                                                ", expected bytea"));
  }
  if (PQgetisnull(result, 0, 0)) {
    return std::unexpected(StoreError::postgres("column \"data\" is NULL"));
  }
  // The length comes from PQgetlength because bytea may contain zero bytes. The copy is needed
  // since the value belongs to the PGresult, which run_read() frees.
  return std::optional<std::string>(
      std::string(PQgetvalue(result, 0, 0), static_cast<std::size_t>(PQgetlength(result, 0, 0))));
}

// The pool and the parameter are taken by value, so the coroutine owns them while suspended; sql
// is only a pointer and must outlive the read, as the query constants do.
asio::awaitable<ReadResult> run_read(std::shared_ptr<PgPool> pool, const char* sql,
                                     std::string param) {
  PgResult result;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    auto done = co_await (*conn)->query_one_param(sql, param);
    if (!done) co_return std::unexpected(StoreError::postgres(std::move(done.error())));
    result = std::move(*done);
  }  // the connection goes back before the row is read
  co_return single_bytea(result.get());
}

}  // namespace

std::size_t PostgresBlobStore::max_connections() {
  // With 8 processors in the affinity mask and a quota of 2, this is 2 * 2 = 4.
  static const std::size_t n = 2 * available_processors();
  return n;
}

std::expected<PostgresBlobStore, StoreError> PostgresBlobStore::create_pool(
    std::string_view conninfo) {
  // The process-wide TLS library set-up; repeated calls, or one made elsewhere first, are fine.
  OPENSSL_init_ssl(0, nullptr);
  auto roots = TrustRoots::load();
  if (!roots) return std::unexpected(std::move(roots.error()));
  auto settings = PgSettings::parse(conninfo);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return PostgresBlobStore(
      PgPool::create(std::move(*settings), std::move(*roots), max_connections()));
}

asio::awaitable<std::expected<PostgresBlobStore, StoreError>> PostgresBlobStore::connect_existing(
    std::string conninfo) {
  auto store = create_pool(conninfo);
  // Wiped before the result is examined, so the failure path does not leave this copy behind
  // either.
  OPENSSL_cleanse(conninfo.data(), conninfo.size());
  if (!store) co_return std::unexpected(std::move(store.error()));
  {
    auto conn = co_await store->client();
    if (!conn) co_return std::unexpected(std::move(conn.error()));
  }
  co_return std::move(*store);
}

asio::awaitable<std::expected<PooledConnection, StoreError>> PostgresBlobStore::client() const {
  // The local copy keeps the pool alive while acquire() is suspended, even if the store is
  // destroyed meanwhile.
  std::shared_ptr<PgPool> pool = pool_;
  co_return co_await pool->acquire();
}

asio::awaitable<ReadResult> PostgresBlobStore::read_root(std::string name) const {
  co_return co_await run_read(pool_, kRootQuery, std::move(name));
}

asio::awaitable<ReadResult> PostgresBlobStore::get_root(std::string name) const {
  co_return co_await read_root(std::move(name));
}

asio::awaitable<ReadResult> PostgresBlobStore::get(BlobId id) const {
  ReadResult read = co_await run_read(pool_, kBlobQuery, std::string(id.text()));
  // The tests run in this order because an error holds no value and a missing row holds no bytes
  // to hash; both are returned unchanged.
  if (read && *read && !digest_matches(id, **read)) {
    co_return std::unexpected(StoreError::digest_mismatch(std::move(id)));
  }
  co_return read;
}

}  // namespace velsar::store

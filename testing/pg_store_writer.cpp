/*
 * Writes, reads and deletes rows of two PostgreSQL tables over one blocking libpq connection that
 * the writer owns. create() makes the tables before it hands out a writer, so the other methods
 * can build on both. Writes end in checked(), which turns libpq's result into success or a
 * StoreError. Single-row reads go through select_one(), where a missing row is an empty optional
 * and not an error.
 */
#include "testing/pg_store_writer.hpp"

#include "store/digest.hpp"

namespace velsar::standin {

using store::BlobId;
using store::StoreError;

namespace {

struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};

// Takes ownership of the result and frees it on each path. libpq returns a null result when it
// could not send the command or ran out of memory; the reason is then on the connection.
std::expected<void, StoreError> checked(PGconn* conn, PGresult* raw) {
  std::unique_ptr<PGresult, ResultClear> r(raw);
  if (!r) return std::unexpected(StoreError::postgres(PQerrorMessage(conn)));
  const ExecStatusType status = PQresultStatus(r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(StoreError::postgres(PQresultErrorMessage(r.get())));
  }
  return {};
}

}  // namespace

std::expected<PgStoreWriter, StoreError> PgStoreWriter::create(const std::string& conninfo) {
  // PQconnectdb returns a connection object even when connecting fails; the writer owns it from
  // here, so the early returns close it too.
  PgStoreWriter writer(PQconnectdb(conninfo.c_str()));
  if (PQstatus(writer.conn_.get()) != CONNECTION_OK) {
    return std::unexpected(StoreError::postgres(PQerrorMessage(writer.conn_.get())));
  }
  // Sent as one string, the statements run as one transaction and stop at the first error. The SET
  // suppresses the notice for a table that already exists.
  if (auto r = writer.exec(
          "SET client_min_messages = warning;"
          "CREATE TABLE IF NOT EXISTS velsar_blobs (id text PRIMARY KEY, data bytea NOT NULL);"
          "CREATE TABLE IF NOT EXISTS velsar_roots (name text PRIMARY KEY, data bytea NOT NULL)");
      !r) {
    return std::unexpected(r.error());
  }
  return writer;
}

std::expected<void, StoreError> PgStoreWriter::exec(std::string_view sql) const {
  return checked(conn_.get(), PQexec(conn_.get(), std::string(sql).c_str()));
}

std::expected<void, StoreError> PgStoreWriter::upsert(const char* sql, std::string_view key,
                                                      std::optional<std::string_view> bytes) const {
  const std::string key_text(key);
  // A null pointer makes libpq send SQL NULL. The key is text, read up to its terminating zero,
  // hence the copy above; the data is binary (format 1) and needs its length: for the bytes 61 00
  // 62 that is 3, and the zero is kept.
  const char* values[2] = {key_text.c_str(), bytes ? bytes->data() : nullptr};
  const int lengths[2] = {0, bytes ? static_cast<int>(bytes->size()) : 0};
  const int formats[2] = {0, 1};
  return checked(conn_.get(),
                 PQexecParams(conn_.get(), sql, 2, nullptr, values, lengths, formats, 0));
}

std::expected<BlobId, StoreError> PgStoreWriter::put_blob(std::string_view bytes) const {
  BlobId id = store::digest(bytes);
  const std::string text(id.text());
  const char* values[2] = {text.c_str(), bytes.data()};
  const int lengths[2] = {0, static_cast<int>(bytes.size())};
  const int formats[2] = {0, 1};
  // The id is derived from the bytes, so a row that already has this id is left as it is, and a
  // second put of the same bytes returns the same id.
  auto r = checked(conn_.get(), PQexecParams(conn_.get(),
                                             "INSERT INTO velsar_blobs (id, data) VALUES ($1, $2) "
                                             "ON CONFLICT (id) DO NOTHING",
                                             2, nullptr, values, lengths, formats, 0));
  if (!r) return std::unexpected(r.error());
  return id;
}

std::expected<void, StoreError> PgStoreWriter::put_root(std::string_view name,
                                                        std::string_view bytes) const {
  return put_root_row(name, bytes);
}

std::expected<void, StoreError> PgStoreWriter::put_blob_row(
    std::string_view id, std::optional<std::string_view> bytes) const {
  return upsert("INSERT INTO velsar_blobs (id, data) VALUES ($1, $2) "
                "ON CONFLICT (id) DO UPDATE SET data = EXCLUDED.data",
                id, bytes);
}

std::expected<void, StoreError> PgStoreWriter::put_root_row(
    std::string_view name, std::optional<std::string_view> bytes) const {
  return upsert("INSERT INTO velsar_roots (name, data) VALUES ($1, $2) "
                "ON CONFLICT (name) DO UPDATE SET data = EXCLUDED.data",
                name, bytes);
}

StoreWriter::ReadResult PgStoreWriter::select_one(const char* sql, std::string_view key) const {
  const std::string key_text(key);
  const char* values[1] = {key_text.c_str()};
  // The last argument asks for binary results, so the column arrives as raw bytes and not as hex
  // text; its length must be used below, as it may hold zero bytes.
  std::unique_ptr<PGresult, ResultClear> r(
      PQexecParams(conn_.get(), sql, 1, nullptr, values, nullptr, nullptr, 1));
  if (!r) return std::unexpected(StoreError::postgres(PQerrorMessage(conn_.get())));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
    return std::unexpected(StoreError::postgres(PQresultErrorMessage(r.get())));
  if (PQntuples(r.get()) == 0) return std::nullopt;
  if (PQntuples(r.get()) > 1 || PQgetisnull(r.get(), 0, 0))
    return std::unexpected(StoreError::postgres("unexpected row for " + key_text));
  return std::string(PQgetvalue(r.get(), 0, 0), static_cast<std::size_t>(PQgetlength(r.get(), 0, 0)));
}

StoreWriter::ReadResult PgStoreWriter::get_blob(const BlobId& id) const {
  auto bytes = select_one("SELECT data FROM velsar_blobs WHERE id = $1", id.text());
  // A row written through put_blob_row with bytes that do not match its id is reported here. Roots
  // get no such check, as their names do not depend on their bytes.
  if (bytes && *bytes && !store::digest_matches(id, **bytes))
    return std::unexpected(StoreError::digest_mismatch(id));
  return bytes;
}

StoreWriter::ReadResult PgStoreWriter::get_root(std::string_view name) const {
  return select_one("SELECT data FROM velsar_roots WHERE name = $1", name);
}

std::expected<std::vector<std::string>, StoreError> PgStoreWriter::root_names() const {
  std::unique_ptr<PGresult, ResultClear> r(PQexec(conn_.get(), "SELECT name FROM velsar_roots"));
  if (!r) return std::unexpected(StoreError::postgres(PQerrorMessage(conn_.get())));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
    return std::unexpected(StoreError::postgres(PQresultErrorMessage(r.get())));
  std::vector<std::string> names;
  for (int i = 0; i < PQntuples(r.get()); ++i) names.emplace_back(PQgetvalue(r.get(), i, 0));
  return names;
}

std::expected<void, StoreError> PgStoreWriter::delete_blob(const BlobId& id) const {
  const std::string text(id.text());
  const char* values[1] = {text.c_str()};
  // Deleting an id that has no row also succeeds.
  return checked(conn_.get(), PQexecParams(conn_.get(), "DELETE FROM velsar_blobs WHERE id = $1", 1,
                                           nullptr, values, nullptr, nullptr, 0));
}

}  // namespace velsar::standin

// PgStoreWriter: publishes into PostgreSQL what the PostgreSQL store reads, as the transactor
// does: the tables velsar_blobs (id text primary key, data bytea not null) and velsar_roots
// (name text primary key, data bytea not null), blobs under their digest, roots by name.
// Use it with publish_snapshot (store_writer.hpp) to publish a whole snapshot.
// Every statement is parameterised; names and bytes never become SQL text.
//
// Test-side only: one synchronous libpq connection made from a trusted connection string. A
// writer is not meant to be shared between threads while it writes.
#pragma once

#include <libpq-fe.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/blob_id.hpp"
#include "store/store_error.hpp"
#include "testing/store_writer.hpp"

namespace velsar::standin {

class PgStoreWriter final : public StoreWriter {
 public:
  // Connects with `conninfo` and creates the two tables when they are missing. Failures are
  // StoreError::Postgres with libpq's text.
  static std::expected<PgStoreWriter, store::StoreError> create(const std::string& conninfo);

  std::expected<store::BlobId, store::StoreError> put_blob(std::string_view bytes) const override;
  std::expected<void, store::StoreError> put_root(std::string_view name,
                                                  std::string_view bytes) const override;
  ReadResult get_blob(const store::BlobId& id) const override;
  ReadResult get_root(std::string_view name) const override;
  std::expected<std::vector<std::string>, store::StoreError> root_names() const override;
  std::expected<void, store::StoreError> delete_blob(const store::BlobId& id) const override;

  // Writes (or replaces) the row of velsar_blobs with id `id` whatever its bytes (for tests of
  // corrupt or misnamed blobs); none writes NULL, which the table refuses unless a test has
  // dropped its NOT NULL constraint.
  std::expected<void, store::StoreError> put_blob_row(std::string_view id,
                                                      std::optional<std::string_view> bytes) const;
  // As put_blob_row for velsar_roots.
  std::expected<void, store::StoreError> put_root_row(std::string_view name,
                                                      std::optional<std::string_view> bytes) const;

  // Runs `sql` without parameters (schema changes of tests).
  std::expected<void, store::StoreError> exec(std::string_view sql) const;

 private:
  struct ConnFinish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  explicit PgStoreWriter(PGconn* conn) : conn_(conn) {}
  // The bytea column 0 of the one row `sql` with the text parameter `key` selects; absent
  // without a row.
  ReadResult select_one(const char* sql, std::string_view key) const;
  std::expected<void, store::StoreError> upsert(const char* sql, std::string_view key,
                                                std::optional<std::string_view> bytes) const;

  std::unique_ptr<PGconn, ConnFinish> conn_;
};

}  // namespace velsar::standin

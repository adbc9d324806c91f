/*
 * Builds the database device: its start callback puts a new pool into the shared settings, checks
 * the file's application id and version, and only then clears leftover staging and diffoscope
 * files; its stop callback drains the pool.
 */
#include "web/devices.hpp"

#include <memory>
#include <stdexcept>

#include "db/vardek_db.hpp"
#include "model/diffoscope_store.hpp"
#include "model/ingest.hpp"

namespace vardek_web {

http::Device database_device(ServerSettings& settings) {
  return http::Device{
      "database pool",
      [&settings](http::Server&) {
        settings.pool = std::make_shared<sqlite::Pool>(vardek_db::database_path(settings.datadir), false, pool_size);
        auto conn = settings.pool->acquire();
        if (!conn) {
          logging::err(logging::default_source(), "{}", sqlite::describe(conn.error()));
          throw std::runtime_error("Error connecting to database: " + sqlite::describe(conn.error()));
        }
        auto id = (*conn)->find(vardek_db::get_application_id);
        // The version is read only when the id was, so the message below reports whichever read
        // failed first.
        auto version = id ? (*conn)->find(vardek_db::get_version) : sqlite::Result<std::int64_t>{};
        if (!id || !version)
          throw std::runtime_error("Error getting database version: " +
                                   sqlite::describe(!id ? id.error() : version.error()));
        // Both values read are carried in the exception, so the caller can show what the file
        // holds.
        if (*id != vardek_db::application_id || *version != vardek_db::current_version)
          throw WrongVersion{*id, *version};
        model::remove_leftover_staging(settings.datadir);
        model::remove_leftover_diffoscope_files(settings.datadir);
      },
      [&settings] {
        // The pool is null when start threw before it was made.
        if (settings.pool) settings.pool->drain();
      }};
}

}  // namespace vardek_web

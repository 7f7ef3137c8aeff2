#include "storage/open_database.h"

namespace vantorel::internal {

rocksdb::Status OpenPostgresDatabase(const std::string&, const Options&,
                                     OpenMode, std::unique_ptr<Database>*) {
  return rocksdb::Status::NotSupported("the PostgreSQL backend is not built");
}

}  // namespace vantorel::internal

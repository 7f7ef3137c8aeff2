#include "register_server.h"

#include <pybind11/stl.h>

#include <csignal>
#include <string>
#include <vector>

#include "py_path.h"
#include "register_errors.h"
#include "vantorel/server/config.h"
#include "vantorel/server/server.h"

namespace py = pybind11;

namespace vantorel::python {

namespace {

// The server takes SIGINT and SIGTERM while it runs (the interpreter cannot
// run its handlers with the lock released); the interpreter's come back
// when it returns.
class SignalHandlersKept {
 public:
  SignalHandlersKept() {
    sigaction(SIGINT, nullptr, &interrupt_);
    sigaction(SIGTERM, nullptr, &terminate_);
  }
  ~SignalHandlersKept() {
    sigaction(SIGINT, &interrupt_, nullptr);
    sigaction(SIGTERM, &terminate_, nullptr);
  }

 private:
  struct sigaction interrupt_ {};
  struct sigaction terminate_ {};
};

void Serve(const std::vector<std::string>& args) {
  server::ServerConfig config;
  std::string error;
  if (!server::ParseServerArgs(args, &config, &error)) {
    RaiseIfError(rocksdb::Status::InvalidArgument(error));
  }
  rocksdb::Status s;
  {
    SignalHandlersKept kept;
    py::gil_scoped_release release;
    s = server::RunServer(config);
  }
  RaiseIfError(s);
}

}  // namespace

void RegisterServer(py::module_& m) {
  m.def("_serve", &Serve, py::arg("args"),
        R"doc(Serve a store until SIGINT, SIGTERM, SHUTDOWN or --idle-exit.

Args:
    args: PATH and the options of `vantorel serve` (see _server_usage()).

Raises:
    InvalidArgumentError: For bad arguments, or a socket already served.
    IOError: For an address that cannot be bound, or TLS files that do not load.
    StoreInUseError: When another process has the store open for writing.
)doc");
  m.def("_server_usage", &server::ServerUsage,
        "The options of `vantorel serve`, one usage text.");
  m.def(
      "_server_socket_path",
      [](const FsPath& path) { return PathToPython(server::ServerSocketPath(path.bytes)); },
      py::arg("path"),
      R"doc(The Unix socket a server of the store at `path` listens on by default.

Args:
    path: The store directory.

Returns:
    The socket path; nothing is created.
)doc");
}

}  // namespace vantorel::python

// A client of the store server through hiredis, held as an extension of the
// package would hold one: one connection, one call per operation, the GIL
// released around each round trip. Connection.run replays a whole mix in
// C++ without the GIL, the most one client can get from the server.
//
// Built only by bench/connection_layer.py (g++, pybind11, Debian's
// libhiredis-dev); nothing else needs hiredis, so bootstrap does not
// install it. Debian's hiredis is 0.14, which speaks RESP2 only.
#include <hiredis/hiredis.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

struct FreeReply {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, FreeReply>;

// One operation of a mix: a get when value is empty, else a put.
using Op = std::pair<std::string, std::optional<std::string>>;

// A mix converted from Python before the clock starts.
struct Ops {
  std::vector<Op> items;
};

std::string_view View(const py::bytes& bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  PyBytes_AsStringAndSize(bytes.ptr(), &data, &size);
  return {data, static_cast<size_t>(size)};
}

void Expect(const Reply& reply, int type) {
  if (reply->type == REDIS_REPLY_ERROR) {
    throw std::runtime_error(std::string(reply->str, reply->len));
  }
  if (reply->type != type) {
    throw std::runtime_error("unexpected reply type " + std::to_string(reply->type));
  }
}

class Connection {
 public:
  Connection(const std::string& socket_path, double timeout_s) {
    timeval timeout{static_cast<time_t>(timeout_s),
                    static_cast<suseconds_t>((timeout_s - static_cast<time_t>(timeout_s)) * 1e6)};
    context_ = redisConnectUnixWithTimeout(socket_path.c_str(), timeout);
    if (context_ == nullptr || context_->err != 0) {
      std::string error = context_ ? context_->errstr : "out of memory";
      redisFree(context_);
      throw std::runtime_error("connect " + socket_path + ": " + error);
    }
    redisSetTimeout(context_, timeout);
  }
  ~Connection() { redisFree(context_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  py::object Get(const py::bytes& key) {
    Reply reply = Unlocked({"GET", View(key)}, 2);
    if (reply->type == REDIS_REPLY_NIL) return py::none();
    Expect(reply, REDIS_REPLY_STRING);
    return py::bytes(reply->str, reply->len);
  }

  void Put(const py::bytes& key, const py::bytes& value) {
    Expect(Unlocked({"SET", View(key), View(value)}, 3), REDIS_REPLY_STATUS);
  }

  void Run(const Ops& ops) {
    py::gil_scoped_release unlocked;
    for (const auto& [key, value] : ops.items) {
      if (value) {
        Expect(RoundTrip({"SET", key, *value}, 3), REDIS_REPLY_STATUS);
      } else {
        Expect(RoundTrip({"GET", key, {}}, 2), REDIS_REPLY_STRING);
      }
    }
  }

 private:
  using Words = std::array<std::string_view, 3>;

  Reply Unlocked(const Words& words, int count) {
    py::gil_scoped_release unlocked;
    return RoundTrip(words, count);
  }

  Reply RoundTrip(const Words& words, int count) {
    std::array<const char*, 3> argv{};
    std::array<size_t, 3> lengths{};
    for (int i = 0; i < count; ++i) {
      argv[i] = words[i].data();
      lengths[i] = words[i].size();
    }
    void* reply = redisCommandArgv(context_, count, argv.data(), lengths.data());
    if (reply == nullptr) throw std::runtime_error(context_->errstr);
    return Reply(static_cast<redisReply*>(reply));
  }

  redisContext* context_ = nullptr;
};

}  // namespace

PYBIND11_MODULE(hiredis_probe, m) {
  py::class_<Ops>(m, "Ops").def(py::init([](std::vector<Op> items) {
    return Ops{std::move(items)};
  }));
  py::class_<Connection>(m, "Connection")
      .def(py::init<const std::string&, double>())
      .def("get", &Connection::Get)
      .def("put", &Connection::Put)
      .def("run", &Connection::Run);
}

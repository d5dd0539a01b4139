// The same PUT receiver on cpp-httplib with its thread pool, as the service uses it, for
// bench/service/ingest.sh: the library's own cost with nothing of the service around it.
//
//   sink_httplib PORT null|disk [FOLDER]
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: sink_httplib PORT null|disk [FOLDER]\n");
    return 2;
  }
  const bool toDisk = std::string(argv[2]) == "disk";
  const std::string folder = argc > 3 ? argv[3] : ".";
  std::atomic<unsigned long> counter{0};
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server.set_tcp_nodelay(true);
  // A body may have up to 16 MiB (16,777,216 bytes); the library refuses a longer one.
  server.set_payload_max_length(16 << 20);
  server.Put(R"(/.*)", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
    if (!toDisk) {
      reader([](const char*, size_t) { return true; });
      return;
    }
    // Up to 16 pool threads run this handler at once. The atomic counter gives each request its
    // own number, so no two write to the same file.
    std::string path = folder + "/part." + std::to_string(counter++) + ".tmp";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> block;
    block.reserve(1 << 20);
    auto flush = [&] {
      // write may take fewer bytes than it was given, so the loop goes on from done until the
      // block is out.
      for (size_t done = 0; done < block.size();) {
        ssize_t n = ::write(fd, block.data() + done, block.size() - done);
        if (n <= 0) return false;
        done += size_t(n);
      }
      block.clear();
      return true;
    };
    // A failed open leaves ok false, and the && here and below then skips the reading, flushing,
    // syncing and renaming. Returning false from the receiver stops the body early.
    bool ok = fd >= 0 && reader([&](const char* data, size_t size) {
      block.insert(block.end(), data, data + size);
      return block.size() < (1u << 20) || flush();
    });
    // Writes what is left below 1 MiB, then syncs before the rename.
    ok = ok && flush() && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    ok = ok && std::rename(path.c_str(), (path + ".part").c_str()) == 0;
    ::unlink((path + ".part").c_str());
    ::unlink(path.c_str());
    res.status = ok ? 200 : 500;
  });
  if (!server.bind_to_port("127.0.0.1", std::atoi(argv[1]))) {
    std::fprintf(stderr, "sink_httplib: cannot listen on port %s\n", argv[1]);
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  server.listen_after_bind();
}

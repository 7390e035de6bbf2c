// Per-line cost of LOG(INFO) with a 100-byte message through the logging manager, files
// only and files plus syslog (a real rsyslogd on a private socket, reached through a
// private mount namespace), at 1 and 8 threads, beside two references in the same run:
// plain stdio (fprintf + fflush to one FILE*) and spdlog (rotating file sink, same size
// and rotations, flushing every line).
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "internal/logging/logging_manager.h"
#include "internal/vocari/config/config_string.h"
#include "spdlog/sinks/rotating_file_sink.h"
#include "spdlog/spdlog.h"

namespace vocari_client {
namespace {

const std::string& Message() {
  static const std::string* message = new std::string(100, 'm');
  return *message;
}

void RemoveDir();

const std::string& Dir() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/logging_bench.XXXXXX";
    auto* made = new std::string(mkdtemp(tmpl));
    atexit(&RemoveDir);
    return made;
  }();
  return *dir;
}

// Set once this process runs in its own mount namespace; only then are its private
// mounts taken down (never the shared /dev).
bool g_private_namespace = false;

void RemoveDir() {
  if (g_private_namespace) {
    umount2("/dev/log", MNT_DETACH);
    umount2("/dev", MNT_DETACH);
    umount2((Dir() + "/ns").c_str(), MNT_DETACH);
  }
  base::DeletePathRecursively(base::FilePath(Dir()));
}

// One manager at a time, replaced when the wanted destinations change.
std::unique_ptr<LoggingManager> g_manager;
std::string g_manager_kind;

void UseManager(const std::string& output_type) {
  if (g_manager && g_manager_kind == output_type) return;
  g_manager.reset();
  const std::string dir = Dir() + "/" + (output_type == "[]" ? "files" : "syslog");
  mkdir(dir.c_str(), 0700);
  const UserConfig config(R"({"device": {"model_id": "m"}, "logging": {"output_type": )" +
                          output_type + R"(, "directory": ")" + dir + R"("}})");
  g_manager = std::make_unique<LoggingManager>(config.logging(), config.internal(),
                                               "libvocari.log");
  g_manager_kind = output_type;
}

pid_t g_rsyslogd = -1;

void StopRsyslogd() {
  if (g_rsyslogd > 0) {
    kill(g_rsyslogd, SIGTERM);
    waitpid(g_rsyslogd, nullptr, 0);
  }
}

// Starts rsyslogd and binds its socket at /dev/log in a private mount namespace of this
// process. Empty on success, else why not.
std::string PrepareSyslog() {
  static const std::string* result = [] {
    if (access("/usr/sbin/rsyslogd", X_OK) != 0) return new std::string("rsyslogd is missing");
    const std::string socket = Dir() + "/log.sock";
    const std::string conf = Dir() + "/rsyslog.conf";
    std::ofstream out(conf);
    out << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
        << "input(type=\"imuxsock\" Socket=\"" << socket << "\" RateLimit.Interval=\"0\")\n"
        << "*.* action(type=\"omfile\" file=\"" << Dir() << "/syslog.out\")\n";
    out.close();
    g_rsyslogd = fork();
    if (g_rsyslogd == 0) {
      const std::string pidfile = Dir() + "/rsyslog.pid";
      execl("/usr/sbin/rsyslogd", "rsyslogd", "-n", "-f", conf.c_str(), "-i", pidfile.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    atexit(&StopRsyslogd);
    for (int i = 0; i < 10000 && access(socket.c_str(), F_OK) != 0; ++i) usleep(1000);
    if (access(socket.c_str(), F_OK) != 0) return new std::string("rsyslogd did not start");
    const std::string scratch = Dir() + "/ns";
    mkdir(scratch.c_str(), 0700);
    const std::string upper = scratch + "/upper", work = scratch + "/work";
    const std::string options = "lowerdir=/dev,upperdir=" + upper + ",workdir=" + work;
    int fd = -1;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return new std::string("this machine refuses a private mount namespace");
    }
    // From here on nothing this process mounts or unmounts reaches other processes.
    g_private_namespace = true;
    if (mount("none", scratch.c_str(), "tmpfs", 0, nullptr) != 0 ||
        mkdir(upper.c_str(), 0700) != 0 || mkdir(work.c_str(), 0700) != 0 ||
        mount("overlay", "/dev", "overlay", 0, options.c_str()) != 0 ||
        (fd = open("/dev/log", O_WRONLY | O_CREAT, 0600)) < 0 ||
        close(fd) != 0 || mount(socket.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0) {
      return new std::string("this machine refuses a private mount namespace");
    }
    return new std::string();
  }();
  return *result;
}

void BM_ManagerFilesOnly(benchmark::State& state) {
  if (state.thread_index() == 0) UseManager("[]");
  for (auto _ : state) LOG(INFO) << Message();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManagerFilesOnly)->Threads(1)->Threads(8)->UseRealTime();

void BM_ManagerFilesAndSyslog(benchmark::State& state) {
  const std::string problem = PrepareSyslog();
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    for (auto _ : state) {
    }
    return;
  }
  if (state.thread_index() == 0) UseManager(R"(["SYSLOG"])");
  for (auto _ : state) LOG(INFO) << Message();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManagerFilesAndSyslog)->Threads(1)->Threads(8)->UseRealTime();

FILE* StdioFile() {
  static FILE* file = fopen((Dir() + "/stdio.log").c_str(), "a");
  return file;
}

void BM_StdioFprintfFflush(benchmark::State& state) {
  FILE* file = StdioFile();
  for (auto _ : state) {
    fprintf(file, "[%d:%d:INFO:logging_manager_benchmark.cc(123)] %s\n", 12345, 12345,
            Message().c_str());
    fflush(file);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdioFprintfFflush)->Threads(1)->Threads(8)->UseRealTime();

std::shared_ptr<spdlog::logger> SpdLogger() {
  static std::shared_ptr<spdlog::logger>* logger = [] {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(Dir() + "/spdlog.log",
                                                                       104857, 4);
    auto made = std::make_shared<spdlog::logger>("bench", sink);
    made->flush_on(spdlog::level::info);
    return new std::shared_ptr<spdlog::logger>(made);
  }();
  return *logger;
}

void BM_Spdlog(benchmark::State& state) {
  std::shared_ptr<spdlog::logger> logger = SpdLogger();
  for (auto _ : state) logger->info("{}", Message());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Spdlog)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vocari_client

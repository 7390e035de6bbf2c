/*
 * Runs a real nginx on two loopback TLS ports, one plain and one with HTTP/2 enabled, serving the
 * given files from a temporary prefix. Start creates the prefix and writes the files once, then
 * for each attempt picks ports, writes a configuration and launches the program through
 * LocalPeerProcess. The object owns both the process and the prefix, and its destructor ends them
 * in that order.
 */
#include "internal/net/testing/nginx_server.h"

#include <stdlib.h>

#include <fstream>

#include "base/time/time.h"

namespace vocari_client {
namespace net {
namespace test {
namespace {

bool WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
  out.close();
  return static_cast<bool>(out);
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty, since that would match at every step
// and never end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::unique_ptr<NginxServer> NginxServer::Start(const Options& options, std::string* error) {
  std::unique_ptr<NginxServer> server(new NginxServer());
  char prefix_template[] = "/tmp/vocari_nginx_XXXXXX";
  if (!mkdtemp(prefix_template)) {
    *error = "could not make a temporary prefix";
    return nullptr;
  }
  server->prefix_ = prefix_template;
  const std::string root = server->prefix_ + "/html";
  RunProcess({"mkdir", "-p", root, server->prefix_ + "/logs", server->prefix_ + "/temp"},
             base::Seconds(10), nullptr);
  for (const auto& file : options.files) {
    // Only the html directory itself exists, so a file name with a subdirectory in it cannot be
    // opened and Start fails.
    if (!WriteFile(root + "/" + file.first, file.second)) {
      *error = "could not write " + file.first;
      return nullptr;
    }
  }
  const std::string directives = ReplaceAll(options.server_directives, "$root", root);

  // Another process may take a picked port before nginx binds it: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    server->http1_port_ = PickUnusedLoopbackPort();
    server->http2_port_ = PickUnusedLoopbackPort();
    // Neither port is held after being picked, so both picks may give the same number; that uses
    // up one attempt.
    if (server->http1_port_ == server->http2_port_) continue;
    const std::string temp = server->prefix_ + "/temp";
    std::string tls = "    ssl_certificate " + options.certificate_path + ";\n" +
                      "    ssl_certificate_key " + options.key_path + ";\n" +
                      "    root " + root + ";\n" + "    client_max_body_size 64m;\n" +
                      directives + "\n";
    // With daemon and master_process off, nginx stays one foreground process, so the process id
    // that LocalPeerProcess holds is the one serving requests, and signals reach it. Errors go to
    // stderr, which LocalPeerProcess captures.
    const std::string config =
        "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        "error_log stderr notice;\npid " + server->prefix_ + "/nginx.pid;\n"
        "events { worker_connections 128; }\n"
        "http {\n  access_log off;\n"
        "  client_body_temp_path " + temp + "/body;\n"
        "  proxy_temp_path " + temp + "/proxy;\n  fastcgi_temp_path " + temp + "/fastcgi;\n"
        "  uwsgi_temp_path " + temp + "/uwsgi;\n  scgi_temp_path " + temp + "/scgi;\n"
        "  default_type application/octet-stream;\n"
        "  server {\n    listen 127.0.0.1:" + std::to_string(server->http1_port_) + " ssl;\n" +
        tls + "  }\n"
        "  server {\n    listen 127.0.0.1:" + std::to_string(server->http2_port_) +
        " ssl http2;\n" + tls + "  }\n}\n";
    const std::string config_path = server->prefix_ + "/nginx.conf";
    if (!WriteFile(config_path, config)) {
      *error = "could not write the configuration";
      return nullptr;
    }
    LocalPeerProcess::Options process;
    process.argv = {"nginx", "-p", server->prefix_, "-c", config_path, "-e", "stderr"};
    process.port = server->http2_port_;  // The last listener nginx opens.
    process.stdout_path = "/dev/null";
    process.stdin_path = "/dev/null";
    // Any failed start is retried, not only a lost port, so a bad directive fails five times
    // before null is returned. After a success the error text may be left from an earlier attempt;
    // the returned pointer is what tells.
    server->process_ = LocalPeerProcess::Start(process, error);
    if (server->process_) return server;
  }
  return nullptr;
}

NginxServer::~NginxServer() {
  // nginx is stopped before its prefix is deleted, as it may still be using files there.
  if (process_) process_->Stop();
  if (!prefix_.empty()) RunProcess({"rm", "-rf", prefix_}, base::Seconds(10), nullptr);
}

std::string NginxServer::Url(bool http2, const std::string& host, const std::string& path) const {
  return "https://" + host + ":" + std::to_string(http2 ? http2_port_ : http1_port_) + path;
}

}  // namespace test
}  // namespace net
}  // namespace vocari_client

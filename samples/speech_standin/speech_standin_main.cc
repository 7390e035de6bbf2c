// speech_standin: a local stand-in of the cloud speech service for the sample host.
// The gRPC stand-in of the tests in its recognizer mode, as a program: it listens in
// plaintext on 127.0.0.1 only, recognizes each spoken question with pocketsphinx and
// answers with the text, a short spoken answer (the time, when asked) and the end
// of the turn. One line per answered question on stdout:
//   recognized: <text>
//   answer: <text>
// A text query ends in success with nothing to do, except one that starts with
// "show text:": the rest of it comes back as a "ui.SHOW_TEXT" operation, so that a
// host's tests can have the library run a device action.
// It runs until SIGINT or SIGTERM.
//
//   speech_standin [--port N] [--port-file PATH]
//
// --port N       listen on port N (default: an ephemeral port);
// --port-file P  write the port to P once listening (written whole, then renamed
//                into place, so a script waiting for P never reads half of it).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "contrib/internal/kiln/proto/show_text_args.pb.h"
#include "internal/sonderclient/testing/grpc_standin.h"
#include "internal/sonderclient/testing/pocketsphinx_recognizer.h"
#include "internal/sonderclient/testing/response_builders.h"

namespace {

void Usage() { fprintf(stderr, "usage: speech_standin [--port N] [--port-file PATH]\n"); }

bool WritePortFile(const std::string& path, int port) {
  const std::string partial = path + ".partial";
  FILE* file = fopen(partial.c_str(), "w");
  if (!file) return false;
  const bool written = fprintf(file, "%d\n", port) > 0;
  if (fclose(file) != 0 || !written) return false;
  return rename(partial.c_str(), path.c_str()) == 0;
}

constexpr char kShowTextMarker[] = "show text:";

std::vector<speech::sonder::SonderResponse> AnswerTextQuery(const std::string& query) {
  if (query.compare(0, strlen(kShowTextMarker), kShowTextMarker) != 0) return {};
  const size_t text = query.find_first_not_of(' ', strlen(kShowTextMarker));
  vocari::api::client_op::ShowTextArgs args;
  args.set_text(text == std::string::npos ? "" : query.substr(text));
  return {vocari::test::ClientOpOutputResponse("ui.SHOW_TEXT", "show_text_args", args)};
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long value = strtol(argv[++i], &end, 10);
      if (!end || *end != '\0' || value < 0 || value > 65535) {
        Usage();
        return 2;
      }
      port = static_cast<int>(value);
    } else if (arg == "--port-file" && i + 1 < argc) {
      port_file = argv[++i];
    } else {
      Usage();
      return 2;
    }
  }

  // The signals are taken by sigtimedwait below; gRPC's threads inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string error;
  std::unique_ptr<vocari::test::GrpcStandin> standin =
      vocari::test::GrpcStandin::Start("", "", &error, port);
  if (!standin) {
    fprintf(stderr, "speech_standin: %s\n", error.c_str());
    return 1;
  }
  standin->SetRecognizer(&vocari::test::CreatePocketsphinxRecognizer);
  standin->SetTextAnswer(&AnswerTextQuery);
  if (!port_file.empty() && !WritePortFile(port_file, standin->port())) {
    fprintf(stderr, "speech_standin: cannot write %s: %s\n", port_file.c_str(), strerror(errno));
    return 1;
  }
  printf("listening on %s\n", standin->target().c_str());
  fflush(stdout);

  int reported = 0;
  for (;;) {
    const struct timespec wait = {0, 100 * 1000 * 1000};
    const int signal = sigtimedwait(&stop_signals, nullptr, &wait);
    // Every exchange that has its answer, once, in order.
    while (reported < standin->exchange_count()) {
      const vocari::test::GrpcStandin::Exchange exchange = standin->exchange(reported);
      if (!exchange.finished && !exchange.done) break;
      if (!exchange.answer.empty()) {
        printf("recognized: %s\nanswer: %s\n", exchange.recognized.c_str(),
               exchange.answer.c_str());
        fflush(stdout);
      }
      ++reported;
    }
    if (signal == SIGINT || signal == SIGTERM) break;
  }
  standin.reset();
  return 0;
}

/*
 * Runs storybooks actions through a module runner and compares the results, the module's log
 * lines, the reported context and the number of interactions requested. Start, Stop and Update
 * build the arguments, and StoredProgress reads the module's state back through its public
 * context. The runtime is replaced by one that counts, so a start opens no real interaction. Two
 * tests go below the runner: one creates actions without executing them, the other calls the
 * module directly.
 */
#include "internal/vocari/action/storybooks/storybooks_module.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "internal/vocari/action/testing/module_test_harness.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "shared/proto/storybooks.pb.h"
#include "shared/proto/storybooks_params.pb.h"
#include "shared/proto/storybooks_perform_operation_args.pb.h"

namespace vocari_client {
namespace {

using vocari::api::client_op::StorybooksPerformOperationArgs;
using vocari::api::core_types::v4k::ReadingProgress;

constexpr char kOperation[] = "storybooks.PERFORM_OPERATION";
constexpr char kArgsKey[] = "storybooks_perform_operation_args";

// Overrides the one call the module makes on the runtime, so that a start leaves a number to
// check.
class CountingRuntime : public test::TestLibvocariRuntime {
 public:
  void StartVocariInteractionInStorybooksMode() override { ++storybooks_starts; }
  std::atomic<int> storybooks_starts{0};
};

ReadingProgress Progress(const std::string& book, uint32_t page) {
  ReadingProgress progress;
  progress.set_field_1(book);
  progress.set_field_2(page);
  return progress;
}

test::ArgsBuilder Start(const ReadingProgress* progress) {
  StorybooksPerformOperationArgs args;
  // Calling mutable_start marks the start as present even if nothing is filled in. With a null
  // progress has_start() is therefore true and has_reading_progress() false.
  args.mutable_start();
  if (progress)
    *args.mutable_start()->mutable_reading_progress() = *progress;
  return test::ArgsBuilder().Add(kArgsKey, args);
}

test::ArgsBuilder Stop() {
  StorybooksPerformOperationArgs args;
  // The empty stop message still counts as present after serialization, and its presence is the
  // whole command.
  args.mutable_stop();
  return test::ArgsBuilder().Add(kArgsKey, args);
}

test::ArgsBuilder Update(const ReadingProgress& progress) {
  StorybooksPerformOperationArgs args;
  *args.mutable_update()->mutable_reading_progress() = progress;
  return test::ArgsBuilder().Add(kArgsKey, args);
}

class StorybooksModuleTest : public testing::Test {
 protected:
  StorybooksModuleTest() { runner_.Register(&module_); }

  // The stored progress as the module reports it; false without a context.
  bool StoredProgress(ReadingProgress* progress, std::string* raw = nullptr) {
    // When this returns false, *progress keeps its old value, so callers must check the result
    // first. |raw| is optional and takes the serialized context.
    const std::vector<ModuleContext> contexts = module_.GetModuleContexts();
    if (contexts.empty())
      return false;
    EXPECT_EQ(contexts.size(), 1u);
    EXPECT_EQ(contexts[0].key, "storybooks");
    EXPECT_EQ(contexts[0].type_name, "vocari.api.params.StorybooksParams");
    if (raw)
      *raw = contexts[0].value;
    vocari::api::params::StorybooksParams params;
    EXPECT_TRUE(params.ParseFromString(contexts[0].value));
    // Presence is checked on its own because an empty progress would otherwise read the same as a
    // missing one.
    EXPECT_TRUE(params.has_reading_progress());
    *progress = params.reading_progress();
    return true;
  }

  test::ModuleRunner runner_;
  CountingRuntime runtime_;
  // Declared last, so the module is destroyed before the runtime it borrows. It is already built
  // when the constructor body registers it.
  StorybooksModule module_{&runtime_};
};

TEST_F(StorybooksModuleTest, NameAndDescriptor) {
  EXPECT_EQ(module_.GetName(), "storybooks");
  const std::vector<ActionDescriptor> descriptors = module_.GetSupportedActions();
  ASSERT_EQ(descriptors.size(), 1u);
  EXPECT_EQ(descriptors[0].action_name, kOperation);
  EXPECT_EQ(descriptors[0].version, 1);
  EXPECT_EQ(descriptors[0].param_type_name, "");
  EXPECT_FALSE(descriptors[0].supported_execution);
  EXPECT_TRUE(module_.GetModuleContexts().empty());
}

// Follows one module through start, update, soft reset, second start and stop. The log capture and
// the start counter run through the whole test, so the later counts are totals.
TEST_F(StorybooksModuleTest, ReadingLifecycle) {
  const ReadingProgress first = Progress("book-1", 3);
  const ReadingProgress second = Progress("book-2", 9);
  ReadingProgress stored;

  // Start: the progress is reported from now on and one interaction is requested.
  base::test::ScopedLogCapture log(false);
  EXPECT_EQ(test::Describe(runner_.Run(kOperation, Start(&first))),
            test::Describe(ActionResult{OK, ""}));
  EXPECT_EQ(log.CountContaining("Entering Storybooks flow..."), 1);
  ASSERT_TRUE(StoredProgress(&stored));
  // Protobuf messages have no ==, so the serialized bytes are compared.
  EXPECT_EQ(stored.SerializeAsString(), first.SerializeAsString());
  EXPECT_EQ(runtime_.storybooks_starts, 1);

  // Update: acknowledged; the long-form client takes the progress itself.
  EXPECT_EQ(test::Describe(runner_.Run(kOperation, Update(second))),
            test::Describe(ActionResult{OK, ""}));
  EXPECT_EQ(log.CountContaining(
                "Received StorybooksPerformOperationArgs.update result. Longform sonder client is "
                "going to handle it so skip handling it in the module"),
            1);
  ASSERT_TRUE(StoredProgress(&stored));
  // Still the first progress: "book-2" came in an update, which the module acknowledges without
  // storing.
  EXPECT_EQ(stored.SerializeAsString(), first.SerializeAsString());

  // A soft reset leaves the reading alone.
  module_.OnSoftReset();
  ASSERT_TRUE(StoredProgress(&stored));

  // A second start replaces the progress and asks again.
  EXPECT_EQ(runner_.Run(kOperation, Start(&second)).status, OK);
  ASSERT_TRUE(StoredProgress(&stored));
  EXPECT_EQ(stored.SerializeAsString(), second.SerializeAsString());
  EXPECT_EQ(runtime_.storybooks_starts, 2);

  // Stop forgets it; a second stop changes nothing.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(test::Describe(runner_.Run(kOperation, Stop())),
              test::Describe(ActionResult{OK, ""}));
    EXPECT_FALSE(StoredProgress(&stored));
  }
  EXPECT_EQ(log.CountContaining("Stopping Storybooks flow..."), 2);
  // Still 2 from the two starts; neither the update nor the stops request an interaction.
  EXPECT_EQ(runtime_.storybooks_starts, 2);
  EXPECT_TRUE(log.MessagesAt(base::LOG_ERROR).empty());
}

TEST_F(StorybooksModuleTest, EmptyProgressIsStillReported) {
  const ReadingProgress empty;
  EXPECT_EQ(runner_.Run(kOperation, Start(&empty)).status, OK);
  ReadingProgress stored;
  std::string raw;
  ASSERT_TRUE(StoredProgress(&stored, &raw));
  // 0x0a is the tag of field 1 as a length-delimited value, (1 << 3) | 2 = 10, and 0x00 is its
  // length. The size 2 is passed because the zero byte would end a C string. Had the progress been
  // left out, the value would have no bytes at all.
  EXPECT_EQ(raw, std::string("\x0a\x00", 2));
}

TEST_F(StorybooksModuleTest, ArgumentsItCannotHandle) {
  // |error| is the module's own ERROR line, empty when none is expected. The garbage case has the
  // right type name but does not parse: 0x12 opens field 2, 0x05 promises 5 bytes and only 2
  // follow.
  struct Case {
    std::string what;
    test::ArgsBuilder args;
    ActionResult result;
    std::string error;
  };
  const Case cases[] = {
      {"start without progress", Start(nullptr),
       ActionResult{UNIMPLEMENTED, "Cannot handle the args."},
       "Cannot handle the args. has_start() = 1, has_stop() = 0, has_update() = 0"},
      {"no case", test::ArgsBuilder().Add(kArgsKey, StorybooksPerformOperationArgs()),
       ActionResult{UNIMPLEMENTED, "Cannot handle the args."},
       "Cannot handle the args. has_start() = 0, has_stop() = 0, has_update() = 0"},
      {"missing", test::ArgsBuilder(),
       ActionResult{INVALID_ARGUMENT, "No Storybooks perform operation arguments"}, ""},
      {"garbage under the right type",
       test::ArgsBuilder().AddRaw(kArgsKey, "vocari.api.client_op.StorybooksPerformOperationArgs",
                                  std::string("\x12\x05\x0a\x09", 4)),
       ActionResult{INVALID_ARGUMENT, "No Storybooks perform operation arguments"}, ""},
      {"another type under the key",
       test::ArgsBuilder().Add(kArgsKey, Progress("book", 1)),
       ActionResult{INVALID_ARGUMENT, "No Storybooks perform operation arguments"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::test::ScopedLogCapture log(false);
    EXPECT_EQ(test::Describe(runner_.Run(kOperation, c.args)), test::Describe(c.result));
    // The module's own ERROR lines (the queue adds one of its own for each failure).
    std::vector<std::string> errors;
    for (const std::string& line : log.MessagesAt(base::LOG_ERROR)) {
      if (line.find("Cannot handle") != std::string::npos)
        errors.push_back(line);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_EQ(errors, std::vector<std::string>({c.error}));
    }
    // The cases share one module, so a progress stored by one of them would still show up in the
    // next.
    EXPECT_TRUE(module_.GetModuleContexts().empty());
  }
  EXPECT_EQ(runtime_.storybooks_starts, 0);
}

TEST_F(StorybooksModuleTest, StateChangesOnlyWhenExecuted) {
  const ReadingProgress progress = Progress("book", 2);
  // The actions are created and taken through other calls of their life, but never executed. The
  // start must therefore store nothing and request nothing, although its callback is already
  // bound.
  for (const test::ArgsBuilder& args : {Start(&progress), Stop()}) {
    std::unique_ptr<Action> action = runner_.processor()->CreateAction(
        kOperation, ActionContext::Builder().SetArgs(args.args()).Build());
    ASSERT_TRUE(action);
    EXPECT_TRUE(module_.GetModuleContexts().empty());
    // The queue skipped or interrupted it before it ran.
    action->Start();
    action->Interrupt();
    action->Finish();
  }
  EXPECT_TRUE(module_.GetModuleContexts().empty());
  EXPECT_EQ(runtime_.storybooks_starts, 0);

  // A stop that never runs leaves a reading in place.
  EXPECT_EQ(runner_.Run(kOperation, Start(&progress)).status, OK);
  std::unique_ptr<Action> stop = runner_.processor()->CreateAction(
      kOperation, ActionContext::Builder().SetArgs(Stop().args()).Build());
  // Destroying the stop unexecuted must not clear the progress, so the context is still there
  // afterwards.
  stop.reset();
  EXPECT_EQ(module_.GetModuleContexts().size(), 1u);
}

TEST_F(StorybooksModuleTest, OtherNamesCreateNothing) {
  std::unique_ptr<ActionContext> context =
      ActionContext::Builder().SetArgs(Stop().args()).Build();
  base::test::ScopedLogCapture log(false);
  // The arguments are a valid stop, so the name alone causes the refusal. Calling the module
  // directly makes sure its own name check is reached.
  EXPECT_FALSE(module_.CreateAction("storybooks.READ", *context));
  EXPECT_EQ(log.CountContaining("Unable to handle action: storybooks.READ"), 1);
}

}  // namespace
}  // namespace vocari_client

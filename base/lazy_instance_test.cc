#include "base/lazy_instance.h"

#include <atomic>
#include <thread>
#include <vector>

#include "base/no_destructor.h"
#include "gtest/gtest.h"

namespace base {
namespace {

std::atomic<int> g_constructions{0};

struct Service {
  Service() { ++g_constructions; }
  ~Service() { ADD_FAILURE() << "process-wide instances are never destroyed"; }
  int value = 5;
};

LazyInstance<Service> g_service;

TEST(LazyInstanceTest, ConcurrentFirstUseBuildsOneInstance) {
  EXPECT_FALSE(g_service.IsCreated());
  std::vector<std::thread> threads;
  std::vector<Service*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = g_service.Get(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_constructions.load(), 1);
  for (Service* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(g_service->value, 5);
}

Service* GetStaticService() {
  static NoDestructor<Service> instance;
  return instance.get();
}

TEST(NoDestructorTest, FunctionLocalInstanceIsBuiltOnceAndKept) {
  const int before = g_constructions.load();
  Service* first = GetStaticService();
  EXPECT_EQ(GetStaticService(), first);
  EXPECT_EQ(g_constructions.load(), before + 1);
  {
    NoDestructor<std::vector<int>> scoped(3, 1);  // Arguments reach the constructor.
    EXPECT_EQ(scoped->size(), 3u);
    // Not destroyed on purpose; its heap block stays reachable only while it is in
    // scope, so free it by hand to keep the leak checker quiet.
    scoped->clear();
    scoped->shrink_to_fit();
  }
}

}  // namespace
}  // namespace base

# Threading half of the base layer: callbacks, memory, synchronization, checkers,
# task runners, threads, the I/O loop, timers and observers. Included by
# base/CMakeLists.txt.
list(APPEND BASE_SOURCES
  location.cc
  message_loop/incoming_task_queue.cc
  message_loop/message_loop.cc
  message_loop/message_pump_for_io.cc
  synchronization/condition_variable.cc
  synchronization/waitable_event.cc
  task/current_thread.cc
  task/task_runner.cc
  threading/platform_thread.cc
  threading/thread.cc
  threading/thread_checker.cc
  threading/thread_task_runner_handle.cc
  timer/timer.cc
)
list(APPEND BASE_TEST_SUPPORT_SOURCES
  test/run_loop.cc
  test/task_environment.cc
  test/test_mock_time_task_runner.cc
)
list(APPEND BASE_THREADING_TEST_SOURCES
  callback_test.cc
  lazy_instance_test.cc
  location_test.cc
  memory/ref_counted_test.cc
  memory/weak_ptr_test.cc
  message_loop/message_loop_test.cc
  message_loop/message_pump_for_io_test.cc
  observer_list_test.cc
  observer_list_threadsafe_test.cc
  synchronization/waitable_event_test.cc
  task/task_runner_test.cc
  test/test_mock_time_task_runner_test.cc
  threading/thread_checker_test.cc
  threading/thread_test.cc
  timer/timer_test.cc
)
list(APPEND BASE_BENCH_SOURCES
  threading/thread_benchmark.cc
)

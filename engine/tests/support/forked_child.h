// Running a piece of a test in a child made by fork(), which is killed when
// it hangs, so that the test reports instead of hanging.

#ifndef VANTOREL_TESTS_SUPPORT_FORKED_CHILD_H_
#define VANTOREL_TESTS_SUPPORT_FORKED_CHILD_H_

#include <chrono>
#include <functional>
#include <string>

namespace vantorel::test {

// Forks, runs `body` in the child and returns the text `body` returned
// there. A child still running after `timeout` is killed and gives
// "timed out"; one that ends otherwise than by returning gives "child ended
// with wait status <n>". `body` must not use the test's assertions: they
// would be reported in the child only.
std::string RunInForkedChild(
    const std::function<std::string()>& body,
    std::chrono::seconds timeout = std::chrono::seconds(30));

}  // namespace vantorel::test

#endif  // VANTOREL_TESTS_SUPPORT_FORKED_CHILD_H_

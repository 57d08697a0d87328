# A long fit must stop when R asks it to: the loop polls for interrupts once per pass,
# which also honours an elapsed-time limit. With tol = -1 no pass can converge, so
# without polling this call would run all of its 10^7 passes.
test_that("a running fit honours an elapsed-time limit", {
  args <- with_args(make_problem(n = 300, p = 2, m = 5), tol = -1, max_iter = 1e7)
  setTimeLimit(elapsed = 0.5, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
  expect_error(call_native(args), "time limit")
  setTimeLimit(elapsed = Inf)
  # The routine is usable again afterwards and nothing was left on the protect stack.
  msgs <- capture.output(res <- call_native(with_args(args, max_iter = 3L)),
                         type = "message")
  expect_false(any(grepl("stack imbalance", msgs)))
  expect_identical(res$iter, 3L)
})

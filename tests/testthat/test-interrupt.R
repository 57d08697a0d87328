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

test_that("a long line search within one pass honours an elapsed-time limit", {
  # A zigzag baseline start under a heavy penalty makes the first baseline step worse
  # than no step, and a divisor this close to 1 never shortens it enough: the search
  # runs all its reductions inside the single pass, where no per-pass poll happens.
  base <- make_problem(n = 20000, p = 2, m = 5)
  k <- 4
  stack <- function(x) if (is.matrix(x)) x[rep(seq_len(nrow(x)), k), ] else rep(x, k)
  for (nm in c("status", "X", "psi", "Psi")) base[[nm]] <- stack(base[[nm]])
  args <- with_args(base, step_div = 1 + 1e-12, max_iter = 1L, lambda = 0.9,
                    theta = c(1, 10, 1, 10, 1),
                    R = second_difference_penalty(5, 100 * k))
  setTimeLimit(elapsed = 0.05, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
  res <- tryCatch(call_native(args), error = function(e) e)
  setTimeLimit(elapsed = Inf)
  expect_s3_class(res, "error")
  expect_match(conditionMessage(res), "time limit")
})

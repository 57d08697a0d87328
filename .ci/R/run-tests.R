# Runs tests/testthat against the installed package and prints the closing line
# "N passed, N failed" (", N skipped" when some were skipped), counting expectations
# across the whole suite: an error inside a test counts as a failure.
# Usage: Rscript run-tests.R <tests/testthat folder> [label]
args <- commandArgs(trailingOnly = TRUE)
test_path <- args[1]
label <- if (length(args) > 1) args[2] else ""
suppressPackageStartupMessages(library(testthat))
options(testthat.progress.max_fails = 1e6)
cat("BLAS in use:", extSoftVersion()[["BLAS"]], "\n")

if (!length(list.files(test_path, "^test.*\\.[rR]$"))) {
  cat("no test files in", test_path, "\n\n0 passed, 0 failed\n")
  quit(status = 0)
}
# No spinner updates: CI logs are not terminals.
reporter <- ProgressReporter$new(show_praise = FALSE, update_interval = Inf)
res <- testthat::test_dir(test_path, package = "velmora", load_package = "installed",
                          reporter = reporter, stop_on_failure = FALSE,
                          stop_on_warning = FALSE)

kinds <- unlist(lapply(res, function(t) vapply(t$results, function(e) {
  if (inherits(e, "expectation_success")) "passed"
  else if (inherits(e, c("expectation_failure", "expectation_error"))) "failed"
  else if (inherits(e, "expectation_skip")) "skipped"
  else "other"
}, character(1))))
count <- function(k) sum(kinds == k)
failing <- unique(unlist(lapply(res, function(t) {
  bad <- vapply(t$results, inherits, logical(1),
                c("expectation_failure", "expectation_error"))
  if (any(bad)) paste0(t$file, ": ", t$test)
})))
if (length(failing)) {
  cat("\nFailing tests", if (nzchar(label)) paste0("(", label, ")"), ":\n")
  cat(paste0("  ", failing, "\n"), sep = "")
}
line <- sprintf("%d passed, %d failed", count("passed"), count("failed"))
if (count("skipped") > 0) line <- sprintf("%s, %d skipped", line, count("skipped"))
cat("\n", line, "\n", sep = "")
if (count("failed") > 0) quit(status = 1)

# Driver of the hostile-argument harness. Runs the cases of hostile-cases.R in worker
# processes (hostile-worker.R), a batch of cases per process; when a process dies or
# hangs, the case it had started is marked, re-run alone in a fresh process to confirm,
# and the batch goes on after it in a new process. Prints the count tried, the outcome
# classes, and every case whose outcome does not meet its expectation.
# Workers inherit the environment (so a sanitizer preload reaches them).
# Usage: Rscript hostile.R <package library> <label> [targets, comma-separated]
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
label <- args[2]
targets <- if (length(args) > 2) strsplit(args[3], ",")[[1]] else
  c("coxph_tovar", "velmora", "predict", "velmora_engine")
ci_dir <- Sys.getenv("VELMORA_CI_DIR")
source(file.path(ci_dir, "R", "fixture.R"))
source(file.path(ci_dir, "R", "hostile-cases.R"))
cases <- hostile_cases()
idx <- which(vapply(cases, `[[`, "", "target") %in% targets)
work <- Sys.getenv("VELMORA_CI_WORK", tempdir())
jobs <- max(1L, as.integer(Sys.getenv("VELMORA_CI_JOBS", parallel::detectCores())))
batch_size <- 25L
worker <- file.path(ci_dir, "R", "hostile-worker.R")

env <- c(paste0("R_LIBS=", lib), paste0("VELMORA_CI_DIR=", ci_dir))

# Runs cases ks (consecutive) in one process; returns the outcome lines and status.
run_process <- function(ks, tag) {
  out <- file.path(work, sprintf("hostile-%s-%s.out", label, tag))
  log <- file.path(work, sprintf("hostile-%s-%s.log", label, tag))
  unlink(c(out, log))
  status <- system2("timeout", c("-k", "5", "600", "Rscript", "--vanilla", worker, out,
                                 min(ks), max(ks)),
                    env = env, stdout = log, stderr = log)
  lines <- if (file.exists(out)) readLines(out, warn = FALSE) else character()
  list(status = status, lines = lines, log = log)
}

# The telling lines of a worker's log: a sanitizer's verdict and first frames, R's
# segfault notice, or else the last lines.
log_summary <- function(log) {
  lines <- readLines(log, warn = FALSE)
  key <- grep("ERROR: |SUMMARY: |caught segfault|runtime error|Fatal|#[0-2] |^address",
              lines, value = TRUE)
  paste(trimws(if (length(key)) utils::head(key, 6) else utils::tail(lines, 6)),
        collapse = " | ")
}

parse_ends <- function(lines) {
  ends <- strsplit(grep("^END\t", lines, value = TRUE), "\t")
  data.frame(k = as.integer(vapply(ends, `[`, "", 2)),
             class = vapply(ends, `[`, "", 3),
             detail = vapply(ends, function(e) if (length(e) > 3) e[4] else "", ""))
}

run_batch <- function(ks) {
  results <- NULL
  todo <- ks
  while (length(todo)) {
    pr <- run_process(todo, sprintf("%d-%d", min(todo), max(todo)))
    done <- parse_ends(pr$lines)
    results <- rbind(results, done)
    todo <- setdiff(todo, done$k)
    if (!length(todo)) {
      # Every case ended, yet the process failed on its way out (a leak report, say).
      if (pr$status != 0)
        results <- rbind(results, data.frame(
          k = NA_integer_, class = "bad-exit",
          detail = sprintf("process of cases %d-%d exited %d after its last case: %s",
                           min(ks), max(ks), pr$status, log_summary(pr$log))))
      break
    }
    # The first case without an END is the one the process died in (or never reached).
    k <- min(todo)
    tail_log <- log_summary(pr$log)
    alone <- run_process(k, sprintf("%d-alone", k))
    alone_done <- parse_ends(alone$lines)
    if (nrow(alone_done)) {
      cls <- "crash-in-batch"
      detail <- sprintf("process exit %d in a batch, but alone: %s %s; batch log: %s",
                        pr$status, alone_done$class, alone_done$detail, tail_log)
    } else {
      cls <- if (alone$status == 124) "hang" else "crash"
      detail <- sprintf("process exit %d: %s", alone$status, log_summary(alone$log))
    }
    results <- rbind(results, data.frame(k = k, class = cls, detail = detail))
    todo <- setdiff(todo, k)
  }
  results
}

t0 <- proc.time()[["elapsed"]]
batches <- split(idx, ceiling(seq_along(idx) / batch_size))
res <- do.call(rbind, parallel::mclapply(batches, run_batch, mc.cores = jobs,
                                         mc.preschedule = FALSE))
exits <- res[is.na(res$k), ]
res <- res[!is.na(res$k), ]
res <- res[order(res$k), ]
res$target <- vapply(cases[res$k], `[[`, "", "target")
res$expect <- vapply(cases[res$k], `[[`, "", "expect")
res$name <- vapply(cases[res$k], `[[`, "", "name")
res$ok <- res$class == "skipped" |
  (res$expect == "error" & res$class == "error-named") |
  (res$expect == "either" & res$class %in% c("error-named", "result")) |
  (res$expect == "correct" & res$class == "result")

cat(sprintf("hostile arguments (%s): %d cases tried in %.0fs\n", label,
            sum(res$class != "skipped"), proc.time()[["elapsed"]] - t0))
tab <- table(paste(res$target, "expects", res$expect), res$class)
print(tab)
skipped <- unique(res[res$class == "skipped", c("target", "detail")])
for (i in seq_len(nrow(skipped)))
  cat(sprintf("skipped %s cases: %s\n", skipped$target[i], skipped$detail[i]))
if (nzchar(Sys.getenv("VELMORA_HOSTILE_VERBOSE"))) {
  for (i in seq_len(nrow(res)))
    cat(sprintf("  %-11s %-45s %-15s %s\n", res$target[i], res$name[i], res$class[i],
                res$detail[i]))
}
bad <- res[!res$ok, ]
for (i in seq_len(nrow(exits))) cat("FAIL:", exits$detail[i], "\n")
if (nrow(bad) || nrow(exits)) {
  cat("\nCases whose outcome does not meet the expectation:\n")
  for (i in seq_len(nrow(bad)))
    cat(sprintf("  [%s] %s: expected %s, got %s: %s\n", bad$target[i], bad$name[i],
                bad$expect[i], bad$class[i], bad$detail[i]))
  quit(status = 1)
}
cat("every case ended in an error naming the argument or in a well-formed result\n")

# Reads a 00check.log and fails (exit 1) on any ERROR or WARNING, and on any NOTE that
# no record of the allow-list matches (see check-notes-allowed.txt for its format).
# Usage: Rscript check-notes.R <00check.log> <allow-list>
args <- commandArgs(trailingOnly = TRUE)
log <- readLines(args[1], warn = FALSE)
allow_lines <- readLines(args[2], warn = FALSE)
allow_lines <- allow_lines[!grepl("^\\s*(#|$)", allow_lines)]
field <- function(key) sub(paste0("^", key, ":\\s*"), "", grep(paste0("^", key, ":"),
                                                                allow_lines, value = TRUE))
allowed <- data.frame(check = field("check"), note = field("note"), why = field("why"))

heads <- grep("^\\* ", log)
findings <- list()
for (k in seq_along(heads)) {
  h <- log[heads[k]]
  level <- regmatches(h, regexpr("(ERROR|WARNING|NOTE)$", h))
  if (!length(level)) next
  last <- if (k < length(heads)) heads[k + 1] - 1 else length(log)
  body <- if (last > heads[k]) log[(heads[k] + 1):last] else character()
  body <- body[nzchar(trimws(body)) & !grepl("^Status:", body)]
  findings[[length(findings) + 1]] <- list(
    level = level, check = sub("^\\* checking (.*) \\.\\.\\..*$", "\\1", h),
    head = h, body = gsub("\\s+", " ", trimws(paste(trimws(body), collapse = " "))))
}

bad <- 0
for (f in findings) {
  ok <- FALSE
  if (f$level == "NOTE") {
    hit <- which(allowed$check == f$check &
                 vapply(allowed$note, grepl, logical(1), x = f$body, perl = TRUE))
    ok <- length(hit) > 0
  }
  cat(if (ok) "allowed" else "FAILS  ", f$level, "in", sQuote(f$check, FALSE), "\n")
  cat("   ", f$body, "\n")
  if (ok) cat("    allowed because:", allowed$why[hit[1]], "\n")
  if (!ok) bad <- bad + 1
}
status <- grep("^Status:", log, value = TRUE)
cat(if (length(status)) status else "no Status line in the log", "\n")
if (!length(status)) bad <- bad + 1
if (bad) {
  cat(bad, "finding(s) fail the check stage\n")
  quit(status = 1)
}
cat("no ERROR, no WARNING, only allowed NOTEs\n")

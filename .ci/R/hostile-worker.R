# Runs hostile cases from..to (indices into hostile_cases()) in this one process and
# appends to the outcome file a START line before each case and an END line after it,
# so that the driver can name the case during which a crash or hang happened.
# Usage: Rscript hostile-worker.R <outcome file> <from> <to>
args <- commandArgs(trailingOnly = TRUE)
out <- args[1]
from <- as.integer(args[2])
to <- as.integer(args[3])
ci_dir <- Sys.getenv("VELMORA_CI_DIR")
source(file.path(ci_dir, "R", "fixture.R"))
source(file.path(ci_dir, "R", "hostile-cases.R"))
suppressPackageStartupMessages({
  library(velmora)
  library(survival)
})
cases <- hostile_cases()
ns <- asNamespace("velmora")
has_predict <- !is.null(utils::getS3method("predict", "velmora", optional = TRUE))

record <- function(...) cat(..., "\n", sep = "\t", file = out, append = TRUE)
one_line <- function(s) substr(gsub("[\t\n]+", " ", paste(s, collapse = " ")), 1, 300)

native_well_formed <- function(r, a) {
  p <- ncol(a$X)
  m <- ncol(a$R)
  N <- p + m
  mats <- r$matrices
  is.list(r) && identical(names(r), c("coef", "iter", "ploglik", "flag", "matrices")) &&
    identical(names(r$coef), c("Beta", "Theta")) &&
    is.double(r$coef$Beta) && length(r$coef$Beta) == p &&
    is.double(r$coef$Theta) && length(r$coef$Theta) == m &&
    is.integer(r$iter) && length(r$iter) == 1 &&
    is.double(r$ploglik) && length(r$ploglik) == 2 &&
    is.integer(r$flag) && length(r$flag) == 3 &&
    identical(names(mats), c("M1", "M2", "Q", "H", "HessianBeta")) &&
    all(vapply(mats[1:4], function(M) is.double(M) && identical(dim(M), c(N, N)),
               logical(1))) &&
    is.double(mats$HessianBeta) && length(mats$HessianBeta) == p * p &&
    is.null(dim(mats$HessianBeta))
}

# Whether two fits of the same model give the same coefficients, covariance, survival
# curves and predictions at new rows `nd` (when given), to 1e-6 relative.
same <- function(a, b, nd) {
  eq <- function(x, y) isTRUE(all.equal(x, y, tolerance = 1e-6, check.attributes = FALSE))
  curve <- function(f) unclass(survfit(f, times = c(1, 3)))[c("surv", "lower", "upper")]
  eq(unname(coef(a)), unname(coef(b))) && eq(vcov(a), vcov(b)) &&
    eq(curve(a), curve(b)) &&
    (is.null(nd) || eq(predict(a, nd, type = "survival", times = c(1, 3)),
                       predict(b, nd, type = "survival", times = c(1, 3))))
}

# Whether fit a has the coefficients of fit b, with a's covariates multiplied by `by`.
same_coef <- function(a, b, by = 1) {
  isTRUE(all.equal(unname(coef(a) * by), unname(coef(b)), tolerance = 1e-6))
}

# Whether each coefficient of a velmora fit lies within two standard errors of coxph's.
near_coxph <- function(a, cf) {
  all(abs(coef(a) - coef(cf)) < 2 * sqrt(diag(vcov(cf))))
}

# The environment of the front-end cases: data, new data and (for predict) a fit.
front_env <- local({
  env <- NULL
  function() {
    if (is.null(env)) {
      env <<- new.env(parent = globalenv())
      env$velmora <- ns$velmora
      env$same <- same
      env$same_coef <- same_coef
      env$near_coxph <- near_coxph
      env$d <- front_data()
      env$d_new <- env$d[1:5, ]
      if (has_predict)
        env$fit <- ns$velmora(Surv(time, status) ~ x1 + x2 + g, data = env$d)
    }
    env
  }
})

run_case <- function(case) {
  if (case$target != "coxph_tovar" && !ci_has_frontend())
    return(c("skipped", "velmora() does not exist yet"))
  if (case$target == "predict" && !has_predict)
    return(c("skipped", "no predict() method for velmora fits yet"))
  warnings <- character()
  keep_warning <- function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  }
  if (case$target == "coxph_tovar") {
    a <- case$build()[.args13]
    before <- unserialize(serialize(a, NULL))
    given <- unname(a)
    if (!is.null(case$nargs)) given <- rep(given, length.out = case$nargs)
    call <- function() do.call(.Call, c(list(ns$C_coxph_tovar), given))
  } else {
    env <- front_env()
    call <- function() eval(case$expr, env)
  }
  # R reports an unbalanced protect stack with REprintf, on the message stream.
  value <- NULL
  msgs <- utils::capture.output(type = "message", {
    setTimeLimit(elapsed = 30, transient = TRUE)
    value <- withCallingHandlers(tryCatch(call(), error = function(e) e),
                                 warning = keep_warning)
    setTimeLimit()
  })
  if (any(grepl("stack imbalance", msgs)))
    return(c("stack-imbalance", one_line(grep("stack imbalance", msgs, value = TRUE))))
  w <- if (length(warnings)) paste(" [warning:", one_line(unique(warnings)), "]") else ""
  if (inherits(value, "error")) {
    msg <- conditionMessage(value)
    if (grepl("reached elapsed time limit", msg)) return(c("hang", msg))
    named <- if (isTRUE(case$blame_regex)) {
      grepl(case$blame, msg)
    } else if (case$target == "coxph_tovar") {
      any(vapply(case$blame, function(b) grepl(paste0("`", b, "`"), msg, fixed = TRUE),
                 logical(1)))
    } else {
      nzchar(msg) && grepl(case$blame, msg, ignore.case = TRUE)
    }
    return(c(if (named) "error-named" else "error-unnamed", paste0(one_line(msg), w)))
  }
  if (case$target == "coxph_tovar") {
    if (!identical(a, before)) return(c("modified-argument", "an argument was written"))
    if (!native_well_formed(value, a))
      return(c("malformed-result", one_line(utils::capture.output(str(value, max.level = 1)))))
    return(c("result", paste0(ci_describe(value), w)))
  }
  if (case$target == "velmora") {
    ok <- inherits(value, "velmora")
    if (ok && !is.null(case$check)) {
      env$value <- value
      env$warnings <- warnings
      verdict <- tryCatch(isTRUE(eval(case$check, env)),
                          error = function(e) conditionMessage(e))
      if (!isTRUE(verdict)) {
        why <- if (is.character(verdict)) paste(": check failed with", verdict) else ""
        return(c("wrong-result", paste0("the check did not hold", why, w)))
      }
    }
    return(c(if (ok) "result" else "malformed-result", paste0(class(value)[1], w)))
  }
  ok <- is.numeric(value) || is.list(value)
  c(if (ok) "result" else "malformed-result", paste0(class(value)[1], w))
}

for (k in seq.int(from, to)) {
  record("START", k)
  res <- run_case(cases[[k]])
  record("END", k, res[1], one_line(res[2]))
}

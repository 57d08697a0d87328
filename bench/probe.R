# Instruments for velmora() runs: native calls and passes, time by function, and
# the call sites of large allocations. Sourced by run.R and profile_velmora.R.

# Native passes and calls inside velmora(): every native call goes through
# velmora:::native_fit, whose result carries "iter" (passes that did not meet the
# tolerance: a converged call ran iter + 1 passes, one stopped by its limit iter).
count_native <- function(expr_fun) {
  ns_v <- asNamespace("velmora")
  calls <- 0L
  passes <- 0L
  if (!exists("native_fit", envir = ns_v, inherits = FALSE)) {
    expr_fun()
    return(c(calls = NA, passes = NA))
  }
  orig <- get("native_fit", envir = ns_v)
  counting <- function(...) {
    res <- orig(...)
    a <- as.list(match.call(orig, sys.call()))[-1]
    lim <- tryCatch(if (!is.null(a$max_iter)) eval(a$max_iter, parent.frame()) else
      eval(a$control, parent.frame())$max_iter, error = function(e) NULL)
    calls <<- calls + 1L
    passes <<- passes + res$iter + (is.null(lim) || res$iter < lim)
    res
  }
  unlockBinding("native_fit", ns_v)
  assign("native_fit", counting, envir = ns_v)
  on.exit({
    assign("native_fit", orig, envir = ns_v)
    lockBinding("native_fit", ns_v)
  })
  expr_fun()
  c(calls = calls, passes = passes)
}


# Seconds spent in (below) each function of the velmora namespace during fun(), from
# the R profiler: total time of every velmora function on the stack, largest first.
time_by_function <- function(fun, interval = 0.005) {
  f <- tempfile(fileext = ".prof")
  utils::Rprof(f, interval = interval)
  fun()
  utils::Rprof(NULL)
  tot <- utils::summaryRprof(f)$by.total
  unlink(f)
  own <- ls(asNamespace("velmora"), all.names = TRUE)
  keep <- gsub('"', "", rownames(tot)) %in% c(own, "velmora::velmora", ".Call",
                                              "model.frame.default", "model.matrix.default",
                                              "crossprod", "%*%")
  data.frame(fun = gsub('"', "", rownames(tot))[keep], seconds = tot$total.time[keep],
             self = tot$self.time[keep], row.names = NULL)
}

# Allocations of at least min_bytes during fun(), grouped by the innermost velmora
# function on their call stack (or the outermost call when none is): count and MB.
large_allocations <- function(fun, min_bytes) {
  f <- tempfile(fileext = ".mem")
  utils::Rprofmem(f, threshold = min_bytes)
  fun()
  utils::Rprofmem(NULL)
  lines <- readLines(f)
  unlink(f)
  lines <- lines[grepl("^[0-9]+ ?:", lines)]
  bytes <- as.numeric(sub(" ?:.*", "", lines))
  own <- ls(asNamespace("velmora"), all.names = TRUE)
  site <- vapply(strsplit(sub("^[0-9]+ ?: ?", "", lines), " "), function(st) {
    st <- gsub('"', "", st)
    hit <- st[st %in% own]
    where <- if (length(hit)) hit[1] else if (length(st)) st[length(st)] else "?"
    paste0(where, " <- ", if (length(st)) st[1] else "?")
  }, "")
  agg <- stats::aggregate(list(MB = bytes / 2^20), list(site = site), sum)
  agg$count <- as.vector(table(site)[agg$site])
  agg[order(-agg$MB), ]
}

# Calls and inclusive seconds of the named velmora functions during fun(): each is
# wrapped by a timer in the namespace for the duration of the call.
time_calls <- function(fun, names) {
  ns_v <- asNamespace("velmora")
  names <- names[vapply(names, exists, TRUE, envir = ns_v, inherits = FALSE)]
  acc <- new.env()
  orig <- mget(names, envir = ns_v)
  for (nm in names) {
    acc[[nm]] <- c(calls = 0, seconds = 0)
    local({
      f <- orig[[nm]]
      key <- nm
      wrapped <- function(...) {
        t0 <- proc.time()[["elapsed"]]
        on.exit(acc[[key]] <- acc[[key]] + c(1, proc.time()[["elapsed"]] - t0))
        f(...)
      }
      unlockBinding(key, ns_v)
      assign(key, wrapped, envir = ns_v)
    })
  }
  on.exit(for (nm in names) {
    assign(nm, orig[[nm]], envir = ns_v)
    lockBinding(nm, ns_v)
  })
  total <- system.time(fun())[["elapsed"]]
  out <- do.call(rbind, lapply(names, function(nm) acc[[nm]]))
  data.frame(fun = c(names, "(total)"), calls = c(out[, 1], 1),
             seconds = c(out[, 2], total), row.names = NULL)
}

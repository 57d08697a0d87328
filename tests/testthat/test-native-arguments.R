# Argument checking of the native routine: every malformed argument set is refused with
# an R error that starts by naming the offending argument, before any array is read.

bad_argument_sets <- local({
  a <- make_problem(n = 30, p = 2, m = 4, seed = 51)
  n <- 30
  list(
    list(arg = "status", value = as.double(a$status)),
    list(arg = "status", value = as.character(a$status)),
    list(arg = "status", value = NULL),
    list(arg = "status", value = a$status[-1]),
    list(arg = "status", value = c(a$status, 0L)),
    list(arg = "X", value = as.vector(a$X)),
    list(arg = "X", value = matrix(1L, n, 2)),
    list(arg = "X", value = NULL),
    list(arg = "X", value = as.data.frame(a$X)),
    list(arg = "X", value = a$X[, 0, drop = FALSE]),
    list(arg = "X", value = a$X[0, , drop = FALSE]),
    list(arg = "xbar", value = c(a$xbar, 0)),
    list(arg = "xbar", value = a$xbar[-1]),
    list(arg = "xbar", value = NULL),
    list(arg = "xbar", value = c(1L, 1L)),
    list(arg = "R", value = a$R[, -1]),
    list(arg = "R", value = a$R[-1, ]),
    list(arg = "R", value = matrix(0, 0, 0)),
    list(arg = "R", value = as.vector(a$R)),
    list(arg = "R", value = NULL),
    list(arg = "psi", value = t(a$psi)),
    list(arg = "psi", value = a$psi[-1, ]),
    list(arg = "psi", value = a$psi[, -1]),
    list(arg = "psi", value = cbind(a$psi, 0)),
    list(arg = "psi", value = NULL),
    list(arg = "Psi", value = t(a$Psi)),
    list(arg = "Psi", value = rbind(a$Psi, 0)),
    list(arg = "Psi", value = as.data.frame(a$Psi)),
    list(arg = "Psi", value = as.vector(a$Psi)),
    list(arg = "beta", value = a$beta[-1]),
    list(arg = "beta", value = c(a$beta, 0)),
    list(arg = "beta", value = c(0L, 0L)),
    list(arg = "beta", value = NULL),
    list(arg = "theta", value = a$theta[-1]),
    list(arg = "theta", value = c(a$theta, 1)),
    list(arg = "theta", value = as.character(a$theta)),
    list(arg = "lambda", value = "0"),
    list(arg = "lambda", value = c(0, 0)),
    list(arg = "lambda", value = NULL),
    list(arg = "step_div", value = "2"),
    list(arg = "step_div", value = numeric(0)),
    list(arg = "tol", value = NULL),
    list(arg = "tol", value = list(1e-8)),
    list(arg = "theta_min", value = "a"),
    list(arg = "max_iter", value = "5"),
    list(arg = "max_iter", value = integer(0)),
    list(arg = "max_iter", value = 1:2)
  )
})

test_that("each malformed argument gives an error naming it", {
  a <- make_problem(n = 30, p = 2, m = 4, seed = 51)
  for (case in bad_argument_sets) {
    args <- a
    args[case$arg] <- list(case$value)
    shown <- paste(deparse(utils::head(case$value, 3)), collapse = "")
    expect_error(call_native(args), regexp = paste0("^`", case$arg, "` "),
                 label = sprintf("`%s` = %s", case$arg, shown))
  }
  # A refused call leaves nothing behind: the next good call gives the same result.
  expect_identical(call_native(a), call_native(deep_copy(a)))
})

test_that("shape errors say what was expected", {
  a <- make_problem(n = 30, p = 2, m = 4, seed = 51)
  e <- tryCatch(call_native(with_args(a, psi = t(a$psi))), error = conditionMessage)
  expect_match(e, "30 rows and 4 columns", fixed = TRUE)
  e <- tryCatch(call_native(with_args(a, theta = c(a$theta, 1))),
                error = conditionMessage)
  expect_match(e, "length 4", fixed = TRUE)
})

test_that("a logical status is read like the integer one", {
  a <- make_problem(n = 40, p = 2, m = 4, seed = 52, max_iter = 20L)
  expect_identical(call_native(with_args(a, status = a$status == 1L)), call_native(a))
})

test_that("element counts that would reach 2^31 are refused before allocation", {
  # One observation with tens of thousands of covariates is small to hold, but the
  # p x p work matrix, or the (p + m)-ordered post-fit matrices, would overflow a 32-bit
  # count.
  big <- function(p, m) {
    list(status = 1L, X = matrix(0, 1, p), xbar = numeric(p), R = diag(m),
         psi = matrix(1, 1, m), Psi = matrix(1, 1, m), beta = numeric(p),
         theta = rep(1, m), lambda = 0, step_div = 2, tol = 1e-8, theta_min = 0,
         max_iter = 0L)
  }
  expect_error(call_native(big(46341L, 1L)), "2^31", fixed = TRUE)
  expect_error(call_native(big(46340L, 1L)), "2^31", fixed = TRUE)
})

test_that("a wrong number of arguments is R's own error, by name and through the binding", {
  # Without a registered argument count, 0 or 1 arguments crashed R and extra ones were
  # silently dropped.
  a <- make_problem(n = 30, p = 2, m = 4, seed = 51)
  for (k in c(0L, 1L, 12L, 14L, 20L)) {
    args <- rep(unname(a), length.out = k)
    expect_error(do.call(.Call, c(list("coxph_tovar"), args, PACKAGE = "velmora")),
                 "expecting 13", label = paste(k, "arguments by name"))
    expect_error(do.call(.Call, c(list(velmora:::C_coxph_tovar), args)), "expecting 13",
                 label = paste(k, "arguments through the binding"))
  }
  by_name <- do.call(.Call, c(list("coxph_tovar"), unname(a), PACKAGE = "velmora"))
  expect_identical(by_name, call_native(a))
})

test_that("status values other than 0 and 1 are refused by name", {
  # The likelihood counts rows with status 1, the scores use status as a number: with
  # any other value the returned point was stationary for neither.
  a <- make_problem(n = 30, p = 2, m = 4, seed = 51)
  # Code 2 on censored rows added no log term but entered the residuals.
  coded2 <- a$status
  coded2[which(coded2 == 0L)[1:3]] <- 2L
  expect_error(call_native(with_args(a, status = coded2)), "^`status` ")
  for (bad in list(2L, -1L, NA_integer_, NA)) {
    s <- if (is.logical(bad)) a$status == 1L else a$status
    s[3] <- bad
    expect_error(call_native(with_args(a, status = s)), "^`status` .*element 3",
                 label = deparse(bad))
  }
})

# A copy of matrix x whose dim attribute says dims, whatever its length: R's own `dim<-`
# refuses that, but an object read from a file or built in C can carry it.
forge_dim <- function(x, dims) {
  s <- rawToChar(serialize(x, NULL, ascii = TRUE, version = 2))
  from <- paste0("dim\n13\n2\n", nrow(x), "\n", ncol(x), "\n")
  to <- paste0("dim\n13\n2\n", dims[1], "\n", dims[2], "\n")
  stopifnot(grepl(from, s, fixed = TRUE))
  unserialize(charToRaw(sub(from, to, s, fixed = TRUE)))
}

test_that("a matrix whose dim claims more elements than it holds is refused", {
  a <- make_problem(n = 30, p = 2, m = 4, seed = 51)
  short <- list(
    X = forge_dim(a$X[-1, ], dim(a$X)),
    R = forge_dim(a$R[, -1], dim(a$R)),
    psi = forge_dim(a$psi[, -1], dim(a$psi)),
    Psi = forge_dim(a$Psi[-(1:2), ], dim(a$Psi))
  )
  for (arg in names(short)) {
    expect_identical(dim(short[[arg]]), dim(a[[arg]]))
    args <- a
    args[[arg]] <- short[[arg]]
    expect_error(call_native(args), paste0("^`", arg, "` holds"), label = arg)
  }
})

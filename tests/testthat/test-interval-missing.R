# Interval responses with a missing end go to the na.action like any missing value.

library(survival)

test_that("rows of an interval response with a missing end are left out as missing", {
  set.seed(2)
  n <- 60
  d <- data.frame(x = rnorm(n))
  t0 <- rexp(n, exp(0.5 * d$x))
  d$t1 <- floor(t0 * 4) / 4
  d$t2 <- d$t1 + 0.25
  d$ev <- ifelse(seq_len(n) %% 5 == 0, 0, 3)
  d$t1[d$t1 == 0] <- 0.01
  miss <- c(3, 17, 41)
  cases <- list(left = function(d) { d$t1[miss] <- NA; d },
                both = function(d) { d$t1[miss] <- NA; d$t2[miss] <- NA; d })
  ref <- velmora(Surv(t1, t2, ev, type = "interval") ~ x, data = d[-miss, ])
  for (nm in names(cases)) {
    dm <- cases[[nm]](d)
    fit <- velmora(Surv(t1, t2, ev, type = "interval") ~ x, data = dm)
    expect_equal(coef(fit), coef(ref), label = nm)
    expect_equal(fit$loglik, ref$loglik, label = nm)
    expect_equal(as.vector(fit$na.action), miss, label = nm)
  }
})

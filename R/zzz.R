# Registration of the methods for generics that live in suggested packages: each is
# registered when its package's namespace is loaded (now, if it already is).

.onLoad <- function(libname, pkgname) {
  ns <- topenv()
  for (g in c("tidy", "glance", "augment")) {
    register_lazily("generics", g, "velmora", get(paste0(g, ".velmora"), envir = ns))
  }
  invisible()
}

register_lazily <- function(pkg, generic, class, method) {
  force(pkg)
  force(generic)
  force(class)
  force(method)
  register <- function(...) {
    registerS3method(generic, class, method, envir = asNamespace(pkg))
  }
  if (isNamespaceLoaded(pkg)) register()
  setHook(packageEvent(pkg, "onLoad"), register)
  invisible()
}

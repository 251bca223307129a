// Clang's thread-safety annotations: they let the clang build (-Wthread-safety) prove that every member a mutex
// guards is touched only while it is held. Other compilers see empty macros. Compile time only; no code results.
#pragma once

#if defined(__clang__)
#define TREEMON_THREAD_ANNOTATION(attribute) __attribute__((attribute))
#else
#define TREEMON_THREAD_ANNOTATION(attribute)
#endif

#define CAPABILITY(name) TREEMON_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY TREEMON_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(mutex) TREEMON_THREAD_ANNOTATION(guarded_by(mutex))
#define REQUIRES(...) TREEMON_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TREEMON_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TREEMON_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) TREEMON_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The heap of the platform: every block of the system is taken and given back through three
// replaceable hooks (allocate, reallocate, free), so that a test or an embedding program can watch
// or redirect all of it. The global operator new/delete go through the same hooks. Also here:
// zero-filled blocks, copies of bytes and texts, formatted texts in new blocks, and aligned blocks.
#pragma once

#include <cstdarg>
#include <cstddef>

using pl_malloc_fn = void* (*)(size_t size);
using pl_realloc_fn = void* (*)(void* ptr, size_t size);
using pl_free_fn = void (*)(void* ptr);

// Replaces the three hooks; each must be non-NULL (a NULL hook is an assertion stop). Only
// before any other thread runs: the hooks are read without a lock.
void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f);

// Block of size bytes from the allocate hook, or NULL (the default hook logs the failure).
// Every block is released with os_free unless stated otherwise.
void* os_malloc(size_t size);
// Passes the block to the free hook; NULL is passed on (the system's free ignores it).
void os_free(void* ptr);
// os_malloc and the block zero-filled, or NULL.
void* os_malloc0(size_t size);
// The allocate hook called directly and the block zero-filled, or NULL.
void* os_malloc0_raw(size_t size);
// count * size zero-filled bytes, or NULL (also when count * size overflows).
void* os_calloc(size_t count, size_t size);
// Block from the reallocate hook, or NULL; on NULL the old block stays valid and owned by the
// caller.
void* os_realloc(void* ptr, size_t size);
// Logs that clearing is not supported, then os_realloc without clearing anything.
void* os_realloc0(void* ptr, size_t size);
// os_realloc to new_size; the bytes from old_size up to new_size are zero-filled when it grows.
void* os_realloc_zero(void* ptr, size_t new_size, size_t old_size);
// New block holding a copy of len bytes of src, or NULL.
void* os_memdup(const void* src, size_t len);
// New copy of the text with its NUL; NULL for NULL or when the allocation fails.
char* os_strdup(const char* s);
// New empty text, or NULL.
char* os_strdup_empty();
// Length of s up to its first NUL, at most limit.
size_t os_strnlen(const char* s, size_t limit);
// New block with at most limit bytes of s and a NUL, or NULL.
char* os_strndup(const char* s, size_t limit);

// The system's vsnprintf result.
int os_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Allocator of os_vasprintf_imp: called as alloc(len) when ctx is NULL and as
// ((void*(*)(void*, size_t))alloc)(ctx, len) otherwise.
using pl_vasprintf_alloc = void* (*)(size_t size);

// Formats into a new block from the allocator and stores it in *out (NULL on failure); the
// formatted length, or -1. The caller frees the block with the allocator's release. Without a
// context the allocator's blocks must be releasable with os_free: a format that fails after the
// block was taken gives it back that way; with a context the block stays with its owner.
int os_vasprintf_imp(char** out, const char* fmt, va_list ap, void* alloc, void* ctx)
    __attribute__((format(printf, 2, 0)));
// os_vasprintf_imp with os_malloc; the block is freed with os_free.
int os_vasprintf(char** out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// The same with the allocate hook called directly; freed with os_free.
int os_vasprintf_hook(char** out, const char* fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
// Variadic os_vasprintf.
int os_asprintf(char** out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Block of size bytes whose address is a multiple of align (a power of two; below 8 it counts as
// 8); NULL when the allocation fails, align is not a power of two or size + align overflows.
// Released only with os_free_align.
void* os_malloc_align(size_t size, size_t align);
// The same, zero-filled over size bytes.
void* os_malloc0_align(size_t size, size_t align);
// Frees an aligned block through its stored raw address; NULL is ignored.
void os_free_align(void* ptr);

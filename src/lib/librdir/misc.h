// The stat line of the listing streams and its reader.
//
// A stat line is 17 tab-separated fields ending with "\n" (the recursive style puts "D " or "F "
// before it): name, link target, type word, mode, attribute word, size, change, write and access
// times, uid, gid, link count, reserved word, inode, device, extended-attribute list and hash
// text. Name, link target and attribute list are tab-escaped (backslash escapes of "\" and the
// control bytes), so a line never holds a tab, a line feed or a NUL of its texts.
//
// str_2_stat reads the lines of a one-level listing back into entry records (mstat.h): the names
// it stores are escaped NAME_ZZ_END texts, "<escaped name>\0\0" with a literal backslash and 0.
// No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct os_dirent;
struct str_tbuf;
struct mstat;
struct mstat_hl;

// Bytes of the buffers in which name and link target are escaped; an escaped text that does not
// fit is written as an empty field.
inline constexpr size_t LIBRDIR_ESC_BUF = 8192;

// Appends the stat line of e to line, after prefix (NULL or "" for none; "D " / "F " in the
// recursive style). 0, or -1 when the buffer cannot grow.
[[nodiscard]] int librdir_stat_line(str_tbuf* line, const os_dirent* e, const char* prefix);

// Parser options.
struct libdir_stat_opts {
  uint8_t windows_target;   // drop what a Windows file system cannot hold
  uint8_t find_hardlinks;   // turn later entries of one (device, inode) into hard links
  uint64_t* dropped_files;  // counters of dropped entries (may be NULL)
  uint64_t* dropped_dirs;
  const char* base;  // prefix of the names stored for hard links
  mstat_hl* hl;      // the hard-link table (kept across calls by the caller)
};

// 1 when a Windows target cannot hold the entry (a "\" in its escaped name, or a device type).
int libdir_stat_is_drop(const char* name, uint32_t type, uint32_t mode);

// Reads every non-empty line of text into pool entries. opts may be NULL. 0, or -1 at the first
// line with fewer than 16 fields (the entries made before it stay in the pool).
int str_2_stat(const char* text, const libdir_stat_opts* opts, mstat* pool);

// ---- File-list records ----
//
// The record of one file read by a file-list job: a big-endian u32 header (bit 31 open error,
// bit 30 read error, bits 0-29 the data length) followed by the data; an error record has length
// 4 and the status as a big-endian s32 for its data.

inline constexpr uint32_t RDIR_MAX_MLEN = 0x3fffffff;
inline constexpr uint32_t RDIR_REC_OPEN_ERR = 0x80000000u;
inline constexpr uint32_t RDIR_REC_READ_ERR = 0x40000000u;
inline constexpr size_t RDIR_REC_HEAD = 4;

// Writes the header of a record of dlen bytes with the two error flags into rec (4 bytes). 0, or
// -1 for a length above RDIR_MAX_MLEN (logged as a failed check; nothing written).
int libmfile_read_set_data_len_err(void* rec, uint32_t dlen, int open_err, int read_err);
// Writes a whole error record (8 bytes): the flag (open_err non-zero: open error, else read
// error), length 4 and the status.
void libmfile_read_set_err(void* rec, int open_err, int32_t status);

// One decoded record.
struct libmfile_rec {
  uint32_t head;     // the header with both flag bits cleared: the data length
  uint8_t open_err;  // the flags
  uint8_t read_err;
  int32_t status;    // error records: the status
  uint8_t* data;     // other records: a new copy of the data (free with os_free); NULL for none
};

// Decodes the record at rec from avail bytes into out. The bytes consumed: 8 for an error record
// (its length must be 4), length + 4 for a data record; -1 when the record is malformed or does
// not fit in avail (out->data stays NULL), -2 when the copy cannot be allocated.
int64_t libmfile_read_get_data_len_err(const void* rec, size_t avail, libmfile_rec* out);

// Client lines of the create-directory and write-file commands. name and target are escaped
// texts as the job reads them (backslash escapes); data is the file's base64 text. The line goes
// to out (osize bytes, no line feed); its length, or -1 when it does not fit.
struct os_file_attr;
int libmfile_dir_line(char* out, size_t osize, const char* name, const os_file_attr* a);
int libmfile_write_line(char* out, size_t osize, const char* name, const char* target,
                        const os_file_attr* a, const char* data);
// Reads one result of the write-file command from text ("kind<TAB>value\n"): 0 with the two
// values and the bytes consumed (through the line feed, or the text's length + 1 without one), or
// -1 ("ret=%d error: ret!=2") when the line does not hold two numbers.
int libmfile_write_get_info(const char* text, int* kind, int* value, size_t* used);

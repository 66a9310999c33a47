// The record types of the system: each type number has a fixed layout descriptor and byte order.
//
//   type  byte order     record
//   1     little-endian  the log record (bsv_log.h)
//   2     big-endian     the log record
//   3     little-endian  the log record with processor number and interrupt level
//   5     little-endian  the identity record of network packets (bsv_net.h)
//   6     big-endian     the identity record
#pragma once

#include "libbsv/bsv_value.h"

inline constexpr int BSV_TYPE_LOG = 1;
inline constexpr int BSV_TYPE_LOG_BE = 2;
inline constexpr int BSV_TYPE_LOG_CPU = 3;
inline constexpr int BSV_TYPE_NET = 5;
inline constexpr int BSV_TYPE_NET_BE = 6;

// Layout descriptors of the log record (types 1 and 2), the processor variant (3) and the identity
// record (5 and 6).
inline constexpr const char* BSV_DESC_LOG =
    "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str";
inline constexpr const char* BSV_DESC_LOG_CPU =
    "sec-u64,usec-u32,pid-u32,tid-u32,cpu_num-u16,irql-u8,level-u8,"
    "tag|tid_name|file|line|func|msg-str";
inline constexpr const char* BSV_DESC_NET =
    "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,arch_id-u8,type_id-u16,"
    "hostname|data-str";

// A new parsed layout of the record type (freed with bsv_value_exit); any other number logs
// "type=%d error: not found\n" at error level (tag "bsv") and gives NULL.
bsv_value_info* bsv_type_open_value(int type);
// The byte order of a log record type: 0 for types 1 and 3, 1 for type 2; any other type logs
// "type=%d error: not found\n" and gives 0.
int bsv_type_get_os_endian(int type);

// The "raid" command: option parsing (the shell's parser, whose state is the caller's own, so
// sessions on several threads parse at once), the project's RAID keys, the show and create
// modes, and the answer text.
#include "libraid2/raid_sh.h"

#include <cstdio>
#include <cstring>

#include "libblock/bd.h"
#include "libconf/conf.h"
#include "liblog/liblog.h"
#include "libpal/basic/sort_strv.h"
#include "libpal/os/os_flags.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_tbuf.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "libsh/libsh.h"
#include "libsh/libsh_opt.h"

namespace {

constexpr const char* kTag = "tag";

void append_set_line(raid_ctx* r, str_tbuf* out) {
  raid_info info{};
  (void)raid_get_info(r, &info);
  (void)str_tbuf_appendf(out, "\n%s\n%s\t%s\t%d\t%d\t%s\n", "RAID_INFO", info.type, info.level,
                         info.chunk, info.ndisks,
                         str_fmt_size_static(static_cast<uint64_t>(info.size), 0));
}

void append_disks(const raid_opt& opt, str_tbuf* out) {
  if (opt.disk_info_text != nullptr) {
    (void)str_tbuf_appendf(out, "\n%s\n%s", "DISK_INFO", opt.disk_info_text);
  }
}

void create(const char* params, raid_opt* opt, str_tbuf* out) {
  char** items = strv_split(params != nullptr ? params : "", "|");
  const int64_t n = items != nullptr ? strv_count(items) : 0;
  if (n != 3) {
    (void)str_tbuf_appendf(out, "%s\n-1\tneed 3 args\n", "RESULT");
  } else if (strcmp(items[0], "1.2") != 0) {
    (void)str_tbuf_appendf(out, "%s\n-1\tmdadm 1.2 only support\n", "RESULT");
  } else if (raid_init_option(items[1], opt) != 0) {
    (void)str_tbuf_appendf(out, "%s\n-1\t%s\n", "RESULT", errp_get_msg(opt->errp));
  } else {
    const uint64_t chunk = str_parse_size(items[2]);
    opt->chunk = chunk > 0x7fffffffu ? 0x7fffffff : static_cast<int32_t>(chunk);
    if (mdadm_create(opt) != 0) {
      (void)str_tbuf_appendf(out, "%s\n-1\t%s\n", "RESULT", errp_get_msg(opt->errp));
      append_disks(*opt, out);
    } else {
      (void)str_tbuf_appendf(out, "%s\n0\tOK\n", "RESULT");
      append_disks(*opt, out);
      raid_ctx* r = raid_open(opt);
      if (r != nullptr) {
        append_set_line(r, out);
        (void)raid_close(r);
      }
    }
  }
  strv_free(items);
}

}  // namespace

void raid_cmd(const char* path, const char* params, const char* mode, str_tbuf* out,
              const bd_caller* caller) {
  conf_ptr conf(conf_load(path));
  if (!conf) {
    (void)str_tbuf_appendf(out, "%s\n-1\tconf_load [%s] failed", "RESULT", path);
    LOGE(kTag, "conf_load [%s] failed\n", path);
    return;
  }
  pl_errp err{};
  raid_opt opt{};
  const bool creating = mode != nullptr && strcmp(mode, "create_mdadm") == 0;
  opt.flags = OS_PF_BDEV | (creating ? OS_PF_RW : OS_PF_RO);
  opt.disk_info = 1;
  opt.errp = &err;
  opt.name = path;
  opt.owner = caller != nullptr ? caller->mem : nullptr;
  opt.ops = *raid_bd_ops();
  opt.caller_arg = const_cast<bd_caller*>(caller);
  const char* type = conf_get2(conf.get(), "base", "type", "");
  if (raid_init_type_conf(conf.get(), path, type, &opt) != 0) {
    (void)str_tbuf_appendf(out, "%s\n-1\t%s", "RESULT", errp_get_msg(&err));
    raid_opt_free(&opt);
    return;
  }
  if (mode != nullptr && strcmp(mode, "show_info") == 0) {
    raid_ctx* r = raid_open(&opt);
    if (r != nullptr) {
      (void)str_tbuf_appendf(out, "%s\n0\tOK\n", "RESULT");
      append_set_line(r, out);
      append_disks(opt, out);
      (void)raid_close(r);
    } else {
      (void)str_tbuf_appendf(out, "%s\n-1\t%s\n", "RESULT", errp_get_msg(&err));
      append_disks(opt, out);
    }
  } else if (creating) {
    create(params, &opt, out);
  } else {
    LOGE(kTag, "error: invalid mode=[%s]\n", mode != nullptr ? mode : "");
  }
  raid_opt_free(&opt);
}

namespace {

constexpr const char* kUsage =
    "Usage: raid [options] <url>\n\nOptions:\n  -p            Show raid info\n  -h            Show "
    "this help\n\n";

// The words of a command line: 0 with the project path found; 1 for -h (*help set) or a missing
// project ("error: need url" logged).
int parse_args(libsh_opt* o, int argc, char** argv, const char** mode, const char** params,
               const char** path, bool* help) {
  libsh_opt_reset(o);
  *mode = nullptr;
  *params = nullptr;
  *help = false;
  int c;
  while ((c = libsh_getopt(o, argc, argv, "m:p:h")) != -1) {
    switch (c) {
      case 'm':
        *mode = o->arg;
        break;
      case 'p':
        *params = o->arg;
        break;
      case 'h':
        *help = true;
        return 1;
      default:
        break;
    }
  }
  if (o->ind >= argc) {
    LOGE(kTag, "error: need url\n");
    return 1;
  }
  *path = argv[o->ind];
  return 0;
}

// Where the answer and the usage text go.
using raid_writer = void (*)(void* user, const char* text, bool usage);

// The answer for the words through write (the caller's output); 0, or 1 as parse_args.
int run(libsh_opt* o, int argc, char** argv, const bd_caller* caller, raid_writer write,
        void* user) {
  const char* mode = nullptr;
  const char* params = nullptr;
  const char* path = nullptr;
  bool help = false;
  if (parse_args(o, argc, argv, &mode, &params, &path, &help) != 0) {
    if (help) write(user, kUsage, true);
    return 1;
  }
  str_tbuf* out = str_tbuf_new();
  if (out == nullptr) return 1;
  raid_cmd(path, params, mode, out, caller);
  const char* text = str_tbuf_get(out);
  write(user, text != nullptr ? text : "", false);
  str_tbuf_free(out);
  return 0;
}

int raid_sh_handler(libsh_ctx* ctx, int argc, char** argv) {
  // A console run before the service starts finds the block layer not yet set up.
  (void)libblock_init();
  return run(
      &ctx->opt, argc, argv, nullptr,
      [](void* user, const char* text, bool) {
        auto* c = static_cast<libsh_ctx*>(user);
        (void)c->write(c, text, static_cast<int>(std::strlen(text)));
      },
      ctx);
}

}  // namespace

const libsh_cmd raid_sh_cmd = {
    .name = "raid",
    .handler = raid_sh_handler,
    .completer = nullptr,
    .help = "Show a RAID set of an image project or create md superblocks on its members",
};

int raid_main2(int argc, char** argv, const bd_caller* caller) {
  libsh_opt o{};
  return run(
      &o, argc, argv, caller,
      [](void*, const char* text, bool usage) {
        std::fputs(text, usage ? stderr : stdout);
        std::fflush(usage ? stderr : stdout);
      },
      nullptr);
}

int raid_main(int argc, char** argv) {
  return raid_main2(argc, argv, nullptr);
}

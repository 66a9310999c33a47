// The identity tables, sorted by code on first use.
#include "libbsv/bsv_app.h"

#include <cstdlib>
#include <iterator>
#include <mutex>

#include "libpal/utils/id_table.h"

namespace {

pl_id_value g_os_tab[] = {
    {1, "windows"}, {2, "linux"}, {3, "macosx"}, {4, "iphone"}, {5, "freebsd"},
};

pl_id_value g_arch_tab[] = {
    {1, "x86"},   {2, "x64"},          {10, "arm64"},       {12, "armv4tl"},
    {20, "mips"}, {24, "loongarch32"}, {25, "loongarch64"}, {27, "s390x"},
};

// The programs of this system that send records.
pl_id_value g_app_tab[] = {
    {1, "qvsd"},     {2, "qvcli"},  {3, "qvsh"},       {4, "qvimg"},
    {5, "qvsync"},   {6, "qvhash"}, {7, "qvraid"},     {8, "qvmount"},
    {9, "qvupdate"}, {10, "qvweb"}, {11, "qvcollect"}, {12, "qvtest"},
};

std::once_flag g_sorted;

void sort_once() {
  std::call_once(g_sorted, [] {
    pl_id_sort(g_os_tab, std::size(g_os_tab));
    pl_id_sort(g_arch_tab, std::size(g_arch_tab));
    pl_id_sort(g_app_tab, std::size(g_app_tab));
  });
}

const char* name_of(const char* code, const pl_id_value* tab, size_t n) {
  sort_once();
  const int id = code != nullptr ? std::atoi(code) : 0;
  return static_cast<const char*>(pl_id_to_value_sorted(id, tab, n));
}

}  // namespace

int bsv_app_id(const char* app_name) {
  if (app_name == nullptr || app_name[0] == '\0') return 0;
  sort_once();
  const int32_t id = pl_value_to_id(app_name, g_app_tab, std::size(g_app_tab));
  return id < 0 ? 0 : id;
}

const char* bsv_app_name(const char* code) {
  return name_of(code, g_app_tab, std::size(g_app_tab));
}

const char* bsv_os_name(const char* code) {
  return name_of(code, g_os_tab, std::size(g_os_tab));
}

const char* bsv_arch_name(const char* code) {
  return name_of(code, g_arch_tab, std::size(g_arch_tab));
}

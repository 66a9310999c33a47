// Front end of the poller: argument checks once, then the kind's operation.
#include "libpal/basic/pl_check.h"
#include "libpal/os/os_poll_impl.h"

os_poller* os_poller_init(void* priv) {
  os_poller* poller = os_poller_select_init(priv);
  PL_CHK_ASSERT("pal", poller, nullptr);
  return poller;
}

void os_poller_exit(os_poller* poller) {
  PL_CHK_ASSERT_VOID("pal", poller && poller->exit);
  if (poller->kill != nullptr) poller->kill(poller);
  poller->exit(poller);
}

void os_poller_kill(os_poller* poller) {
  PL_CHK_ASSERT_VOID("pal", poller && poller->kill);
  poller->kill(poller);
}

void os_poller_spak(os_poller* poller) {
  PL_CHK_ASSERT_VOID("pal", poller && poller->spak);
  poller->spak(poller);
}

bool os_poller_insert(os_poller* poller, os_poller_object* object, uint64_t events, void* user) {
  PL_CHK_ASSERT("pal", poller && poller->insert && object, false);
  PL_CHK_ASSERT("pal", object->type != OS_POLLER_OBJECT_PROC, false);
  return poller->insert(poller, object, events, user);
}

bool os_poller_remove(os_poller* poller, os_poller_object* object) {
  PL_CHK_ASSERT("pal", poller && poller->remove && object, false);
  PL_CHK_ASSERT("pal", object->type != OS_POLLER_OBJECT_PROC, false);
  return poller->remove(poller, object);
}

bool os_poller_modify(os_poller* poller, os_poller_object* object, uint64_t events, void* user) {
  PL_CHK_ASSERT("pal", poller && poller->modify && object, false);
  PL_CHK_ASSERT("pal", object->type != OS_POLLER_OBJECT_PROC, false);
  return poller->modify(poller, object, events, user);
}

int os_poller_wait(os_poller* poller, os_poller_proc func, int timeout_ms) {
  PL_CHK_ASSERT("pal", poller && poller->wait && func, -1);
  return poller->wait(poller, func, timeout_ms);
}

bool os_poller_support(os_poller* poller, uint64_t events) {
  PL_CHK_ASSERT("pal", poller, false);
  return (events & ~static_cast<uint64_t>(poller->support)) == 0;
}

void* os_poller_priv(os_poller* poller) {
  PL_CHK_ASSERT("pal", poller, nullptr);
  return poller->priv;
}

int os_poller_type(os_poller* poller) {
  PL_CHK_ASSERT("pal", poller, -1);
  return poller->type;
}

int os_poller_attach(os_poller* poller) {
  PL_CHK_ASSERT("pal", poller, -1);
  return poller->attach != nullptr ? poller->attach(poller) : 0;
}

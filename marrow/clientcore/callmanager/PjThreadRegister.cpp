#include "marrow/clientcore/callmanager/PjThreadRegister.h"

#include "talk/base/logging.h"

namespace kst_loft {

void pjThreadRegister(const char* name, ThreadRegistration& registration) {
  if (pj_thread_is_registered()) return;
  if (pj_thread_register(name, registration.descriptor, &registration.handle) == PJ_SUCCESS) {
    LOG(LS_INFO) << "Thread is registered with PJSIP " << name;
  } else {
    LOG(LS_INFO) << "Thread is not registered with PJSIP";
  }
}

}  // namespace kst_loft

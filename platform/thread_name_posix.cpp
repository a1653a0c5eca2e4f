/*
 * Names the calling thread through pthreads, cut to fit Linux's 16 bytes including the terminator.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

namespace qz::platform {

void name_this_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace qz::platform

// send_and_wait.h - sending a request built by the I/O manager's helpers
// (IoBuildDeviceIoControlRequest, IoBuildSynchronousFsdRequest) to a device
// and waiting for it, as a kernel-mode caller does.
#pragma once

#include "nk_kernel.h"

namespace cw::hoststack {

// `event` and `iosb` are the ones the request was built with.
inline NTSTATUS SendAndWait(PIRP irp, PDEVICE_OBJECT device, PKEVENT event, IO_STATUS_BLOCK* iosb) {
  NTSTATUS status = IoCallDriver(device, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    status = iosb->Status;
  }
  return status;
}

}  // namespace cw::hoststack

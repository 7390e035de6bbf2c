// Uploads camera data to the service for the host. Made by the manager on the host's
// request and owned by the host.
//
// Nothing of it is called by the manager; the handler itself is filled in here later.
#ifndef INTERNAL_VOCARI_CONTROLLER_CAMERA_DATA_UPLOAD_HANDLER_CAMERA_DATA_UPLOAD_HANDLER_H_
#define INTERNAL_VOCARI_CONTROLLER_CAMERA_DATA_UPLOAD_HANDLER_CAMERA_DATA_UPLOAD_HANDLER_H_

namespace vocari_client {

class CameraDataUploadHandler {
 public:
  virtual ~CameraDataUploadHandler() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_CAMERA_DATA_UPLOAD_HANDLER_CAMERA_DATA_UPLOAD_HANDLER_H_

// Transport-neutral task operations; the contract is in mbtask.h.
#include "gateway/mbtask.h"

#include <cerrno>

#include "datalink/reqrsp.h"

int mbmaster_task_queue(mbmaster_task_t *task, mbmaster_req_t req, const uint8_t *data, uint32_t len) noexcept {
  if (!task || !task->ops) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "null argument");
    return -EINVAL;
  }
  if (mbpdu_check_request(req) != 0) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "invalid request");
    return MBMASTER_INVALID_REQUEST;
  }
  const uint32_t need = static_cast<uint32_t>(mbpdu_req_data_len(req));
  if (need && (!data || len < need)) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "no value provide");
    return -EINVAL;
  }
  return task->ops->queue(task, req, {data, data ? need : 0});
}

bool mbmaster_task_cancel(mbmaster_task_t *task) noexcept {
  if (!task || !task->ops) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "null argument");
    return false;
  }
  return task->ops->cancel(task);
}

void mbmaster_task_destroy(mbmaster_task_t *task) noexcept {
  if (!task || !task->ops) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "null argument");
    return;
  }
  task->ops->destroy(task);
}

mbmaster_req_t mbmaster_task_get_last_req(const mbmaster_task_t *task) noexcept {
  if (!task) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "null argument");
    return 0;
  }
  return task->last_req;
}

int mbmaster_task_get_type(const mbmaster_task_t *task) noexcept {
  if (!task) return -EINVAL;
  return static_cast<int>(task->type);
}

int mbmaster_task_timeout_code(const mbmaster_task_t *task) noexcept {
  return task && task->type == MBMASTER_TYPE_TCP ? MBMASTER_TCP_TIMEOUT : REQRSP_TIMEOUT;
}

void *mbmaster_task_get_context(const mbmaster_task_t *task) noexcept { return task ? task->context : nullptr; }

void mbmaster_task_set_cb_context(mbmaster_task_t *task, mbmaster_cb_t cb, void *context) noexcept {
  if (!task) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "null argument");
    return;
  }
  task->cb = cb;
  task->context = context;
}

// The commands that take a file as the raw request body: reading the body
// and the file's name from the call, and answering from another thread.
#pragma once

#include <string>

#include "base/result.h"
#include "commands/dispatch.h"

namespace qdx::attachments {

// The call's body without a copy: the task owns the invocation, and a
// 50 MiB attachment should not be held twice.
Result<Bytes, std::string> take_body(Call& c);
// The sanitized name of the "x-file-name" header.
std::string file_name_of(Call& c);

// Answers once; a job dropped unrun (the pool is stopping, a dialog that
// never reports) still answers, with the fallback text.
class AnswerOnce {
 public:
  AnswerOnce(shell::Responder r, std::string fallback) : r_(std::move(r)), fallback_(std::move(fallback)) {}
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;
  ~AnswerOnce() {
    if (r_) r_(shell::Answer::err_text(fallback_));
  }
  void operator()(shell::Answer a) {
    if (auto r = std::exchange(r_, nullptr)) r(std::move(a));
  }

 private:
  shell::Responder r_;
  std::string fallback_;
};

}  // namespace qdx::attachments

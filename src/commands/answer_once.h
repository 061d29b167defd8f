// The answer of a call that is answered from elsewhere, later: once, and
// with a fallback when the last holder goes without answering (a job the
// pool dropped unrun, a closure the GUI loop never ran, a dialog that never
// reported).
#pragma once

#include <string>
#include <utility>

#include "shell/api/answer.h"

namespace qdx {

class AnswerOnce {
 public:
  AnswerOnce(shell::Responder r, shell::Answer fallback) : r_(std::move(r)), fallback_(std::move(fallback)) {}
  AnswerOnce(shell::Responder r, std::string fallback)
      : AnswerOnce(std::move(r), shell::Answer::err_text(std::move(fallback))) {}
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;
  ~AnswerOnce() {
    if (r_) r_(std::move(fallback_));
  }
  void operator()(shell::Answer a) {
    if (auto r = std::exchange(r_, nullptr)) r(std::move(a));
  }

 private:
  shell::Responder r_;
  shell::Answer fallback_;
};

}  // namespace qdx

/*
 * Gives a tool an engine on a path with the write lock held: the one this process already shares
 * for the file, or a new one. A new engine is made after the magic, the clean close and any
 * requested survey have passed, so a refused file is not opened by an engine.
 */
#include "tools/tool_engine.h"

#include <stdexcept>

#include "storage/shared_engine.h"
#include "tools/survey.h"

namespace zorvane::tools {

void require_undamaged(const ReadOnlyFile& file, const std::string& path) {
  Survey found = survey(file);
  if (!found.problems.empty())
    throw std::runtime_error("the file is damaged (" + std::to_string(found.problems.size()) +
                             " problems, first: " + found.problems.front() + "); run `zorvane check " + path +
                             "` for the list");
}

ToolEngine::ToolEngine(const std::string& path, Checks checks) {
  ReadOnlyFile file(path);
  engine_ = find_shared_engine(file.fd());
  if (engine_ != nullptr) {
    borrowed_ = true;
    // Taken before the survey, so that no writer that needs this lock can change blocks during the
    // walk.
    write_lock_ = std::unique_lock(engine_->lock());
    if (checks == Checks::kSurvey) require_undamaged(ReadOnlyFile(file, path), path);  // as it is under the lock
    return;
  }
  if (file.header().magic != kMagic) throw std::runtime_error("not a database file: " + path);
  if (!closed_cleanly(file.header()))
    throw std::runtime_error(not_closed_message(path, held_by_an_engine(file.fd())));
  if (checks == Checks::kSurvey) require_undamaged(file, path);
  engine_ = std::make_shared<Engine>(path, file.length(), file.header().metric);
  write_lock_ = std::unique_lock(engine_->lock());
}

}  // namespace zorvane::tools

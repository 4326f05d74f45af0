// One environment variable set (or unset) for a scope, and put back as it
// was when the scope ends, also when an assertion leaves it early.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace cellar::testing {

class scoped_env {
public:
    // `value` null: the variable is unset for the scope.
    scoped_env(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) before_ = old;
        set(value);
    }
    ~scoped_env() { set(before_ ? before_->c_str() : nullptr); }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    void set(const char* value) {
        if (value)
            ::setenv(name_.c_str(), value, 1);
        else
            ::unsetenv(name_.c_str());
    }

    std::string name_;
    std::optional<std::string> before_;
};

}  // namespace cellar::testing

// The connections whose idle time-out runs, in the order their waits began. Every wait is
// equally long, so that order is the order of their deadlines: one timer set for the first
// serves them all, and a connection's wait costs no timer and no memory of its own. Each
// connection carries its link; the list only threads them together. Its owner's thread only.
#pragma once

#include <cstdint>

class IdleConnections {
  public:
    class Link {
      public:
        Link() = default;
        Link(const Link&) = delete;
        Link& operator=(const Link&) = delete;

      protected:
        ~Link() = default;

      private:
        friend IdleConnections;
        Link* previous_ = nullptr;
        Link* next_ = nullptr;
        uint64_t deadline_ = 0;
        bool linked_ = false;
    };

    IdleConnections() = default;
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    // link waits until deadline, no earlier than any other wait; a wait under way starts
    // again. True when it is the only one (its owner then sets the timer).
    bool Wait(Link& link, uint64_t deadline) {
        Stop(link);
        link.deadline_ = deadline;
        link.previous_ = last_;
        if (last_ != nullptr)
            last_->next_ = &link;
        else
            first_ = &link;
        last_ = &link;
        link.linked_ = true;
        return first_ == &link;
    }

    // Harmless for a link that does not wait. True when no wait is left.
    bool Stop(Link& link) {
        if (link.linked_) {
            (link.previous_ != nullptr ? link.previous_->next_ : first_) = link.next_;
            (link.next_ != nullptr ? link.next_->previous_ : last_) = link.previous_;
            link.previous_ = link.next_ = nullptr;
            link.linked_ = false;
        }
        return first_ == nullptr;
    }

    // The first wait whose deadline is now or before, taken out of the list; or none.
    Link* TakeDue(uint64_t now) {
        if (first_ == nullptr || first_->deadline_ > now) return nullptr;
        Link* due = first_;
        Stop(*due);
        return due;
    }

    bool empty() const { return first_ == nullptr; }
    // The first deadline; the list is not empty.
    uint64_t next_deadline() const { return first_->deadline_; }

  private:
    Link* first_ = nullptr;
    Link* last_ = nullptr;
};

// Records by address id, in blocks that never move, so that a record stays in place while
// the table grows.
#ifndef PCAPSTATS_ID_TABLE_H
#define PCAPSTATS_ID_TABLE_H

#include <cstddef>
#include <memory>
#include <vector>

// Records by address id, in blocks that never move: a record stays where it is while the
// table grows, and growing copies nothing.
template <class T>
class id_table {
  public:
    std::size_t size() const { return size_; }
    // Makes ids below `n` valid, entering value-initialised records.
    void grow_to(std::size_t n) {
        if (n <= size_) return;
        while (blocks_.size() * kBlock < n) blocks_.emplace_back(new T[kBlock]());
        size_ = n;
    }
    T& operator[](std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }
    const T& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }

    id_table() = default;
    id_table(const id_table& o) { *this = o; }
    id_table& operator=(const id_table& o) {
        if (this == &o) return *this;
        blocks_.clear();
        size_ = 0;
        grow_to(o.size_);
        for (std::size_t i = 0; i < o.size_; ++i) (*this)[i] = o[i];
        return *this;
    }
    id_table(id_table&&) noexcept = default;
    id_table& operator=(id_table&&) noexcept = default;

  private:
    static constexpr std::size_t kBlock = 4096;
    std::vector<std::unique_ptr<T[]>> blocks_;
    std::size_t size_ = 0;
};

#endif  // PCAPSTATS_ID_TABLE_H

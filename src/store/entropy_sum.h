// Shannon entropy summed term by term, as the interval closes sum it.
#ifndef PCAPSTATS_ENTROPY_SUM_H
#define PCAPSTATS_ENTROPY_SUM_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Shannon entropy in bits, term by term in the order given. Each term is taken in double
// and the running sum is rounded back to float after every term, so the result depends on
// the order of the probabilities. A term is the same function of its probability every
// time, so a repeated probability reuses the last term: most hosts share a few counts.
class entropy_sum {
  public:
    void add(float p) {
        if (!(p > 0)) return;
        H_ = step(H_, term(p));
    }
    // The same as add(p) `times` times over. A flood has a million hosts of one count in a
    // row, so the steps of one binade of the sum are taken at once where they all add the
    // same amount (see repeat).
    void add(float p, std::size_t times) {
        if (!(p > 0) || times == 0) return;
        H_ = times == 1 ? step(H_, term(p)) : repeat(H_, term(p), times);
    }
    float value() const { return H_; }

    // One term's step: the sum is rounded to double and then to float.
    static float step(float H, double t) { return static_cast<float>(t + static_cast<double>(H)); }

    // `times` steps of t from H. With H = a * u in the float binade [B / 2, B) (u its spacing)
    // and x + t below B - u for a sum x of that binade, the double result is x plus t
    // rounded to the double spacing there (x is an even multiple of it, so the tie rule does
    // not depend on x), and the float result is x plus that rounded to u, unless it falls
    // exactly halfway, where the even neighbour depends on x. Away from such ties every
    // step of the binade adds the same multiple of u, exactly; anything else is stepped.
    static float repeat(float H, double t, std::size_t times) {
        while (times > 0) {
            if (!(t > 0) || !std::isfinite(t) || !(H >= 0x1p-125f) || !std::isfinite(H)) {
                H = step(H, t);
                --times;
                continue;
            }
            int e;
            std::frexp(H, &e);  // H in [2^(e-1), 2^e)
            const double u = std::ldexp(1.0, e - 24);
            const double B = std::ldexp(1.0, e);
            const double x = H;
            const double rounded = (t + x) - x;  // t rounded as the step rounds it; exact
            const double below = std::floor(rounded / u) * u;
            if (x + t >= B - u || rounded - below == u / 2) {
                H = step(H, t);
                --times;
                continue;
            }
            const float next = step(H, t);
            const double delta = static_cast<double>(next) - x;  // a multiple of u, exact
            if (delta == 0) return H;
            // Steps j = 0 .. k-1 all have H + j * delta + t below B - u, with a spacing
            // to spare for the rounding of this bound.
            const double room = (B - u - t - x) / delta - 1;
            std::size_t k = room >= 1 ? static_cast<std::size_t>(room) : 1;
            if (k > times) k = times;
            H = static_cast<float>(x + static_cast<double>(k) * delta);
            times -= k;
        }
        return H;
    }

  private:
    double term(float p) {
        std::uint32_t bits;
        std::memcpy(&bits, &p, sizeof bits);
        if (!has_last_ || bits != last_bits_) {
            last_term_ = static_cast<double>(-p) * std::log2(static_cast<double>(p));
            last_bits_ = bits;
            has_last_ = true;
        }
        return last_term_;
    }

    float H_ = 0;
    bool has_last_ = false;
    std::uint32_t last_bits_ = 0;
    double last_term_ = 0;
};

#endif  // PCAPSTATS_ENTROPY_SUM_H

/*
 * A filter BIO in front of the TLS read side counts the bytes each read takes from the BIO behind
 * it, but only while a Turn has marked it bounded. Once that count is used up, the filter reports
 * a retryable read. install puts the filter in once per SSL. Turn arms its State with LIMIT bytes
 * and disarms it on destruction, so a Turn only has an effect after install. A single BIO type,
 * made on first use, serves all connections, and each filter owns its State through create and
 * destroy.
 */
#include "netext/tls/TlsReadBudget.h"

#include <openssl/bio.h>

#include <algorithm>
#include <memory>

struct TlsReadBudget::State
{
    bool bounded = false;
    int left = 0;
};

namespace
{
using State = TlsReadBudget::State;

State* stateOf(BIO* bio)
{
    return static_cast<State*>(BIO_get_data(bio));
}

// Clears the retry flags first, so a flag left by an earlier call cannot mark this result. An
// exhausted budget gives -1 with retry-read set, as an empty non-blocking socket would. Only
// positive counts use the budget. For example, a 16 KiB request with 100 bytes left reads at most
// 100, and the next bounded read then answers retry.
int budgetRead(BIO* bio, char* out, int length)
{
    BIO* const next = BIO_next(bio);
    State* const state = stateOf(bio);
    BIO_clear_retry_flags(bio);
    if (!next || !out || !state)
        return 0;
    if (state->bounded)
    {
        if (state->left <= 0)
        {
            BIO_set_retry_read(bio);
            return -1;
        }
        length = std::min(length, state->left);
    }
    const int n = BIO_read(next, out, length);
    // Carries the socket's own would-block state up, so a real empty socket still surfaces as
    // want-read.
    BIO_copy_next_retry(bio);
    if (n > 0 && state->bounded)
        state->left -= n;
    return n;
}

// Hands every control command to the BIO behind, or answers 0 when there is none.
long budgetControl(BIO* bio, int command, long number, void* pointer)
{
    BIO* const next = BIO_next(bio);
    return next ? BIO_ctrl(next, command, number, pointer) : 0;
}

int budgetCreate(BIO* bio)
{
    // The BIO's data owns the State until budgetDestroy takes it back.
    BIO_set_data(bio, std::make_unique<State>().release());
    BIO_set_init(bio, 1);
    return 1;
}

int budgetDestroy(BIO* bio)
{
    // The unique_ptr deletes the State, and also copes with a null one.
    std::unique_ptr<State> state(stateOf(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

struct MethodFree
{
    void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

// The budget's BIO type, made once for all connections.
class BudgetMethod
{
public:
    // Gives the filter a fresh type number marked as a filter. If BIO_meth_new fails, m_method
    // stays null, made() is false and install does nothing.
    BudgetMethod() : m_type(BIO_get_new_index() | BIO_TYPE_FILTER), m_method(BIO_meth_new(m_type, "TLS read budget"))
    {
        if (!m_method)
            return;
        BIO_meth_set_read(m_method.get(), &budgetRead);
        BIO_meth_set_ctrl(m_method.get(), &budgetControl);
        BIO_meth_set_create(m_method.get(), &budgetCreate);
        BIO_meth_set_destroy(m_method.get(), &budgetDestroy);
    }

    static const BudgetMethod& get()
    {
        static const BudgetMethod made;
        return made;
    }

    const BIO_METHOD* method() const { return m_method.get(); }
    // Compares the type number, so install and Turn recognise only filters of this method.
    bool made(BIO* bio) const { return m_method && bio && BIO_method_type(bio) == m_type; }

private:
    int m_type;
    std::unique_ptr<BIO_METHOD, MethodFree> m_method;
};
} // namespace

void TlsReadBudget::install(SSL* ssl)
{
    const BudgetMethod& budget = BudgetMethod::get();
    BIO* const socket = SSL_get_rbio(ssl);
    // A missing read BIO, a failed method or an already installed filter leaves the SSL as it is,
    // which makes a second install a no-op.
    if (!socket || !budget.method() || budget.made(socket))
        return;
    BIO* const filter = BIO_new(budget.method());
    if (!filter)
        return;
    // The socket's BIO stays the write side and goes on behind the budget:
    // the chain holds a reference of its own, and the read side's reference
    // goes with the old read side.
    BIO_up_ref(socket);
    BIO_push(filter, socket);
    SSL_set0_rbio(ssl, filter);
}

TlsReadBudget::Turn::Turn(SSL* ssl) : m_state(nullptr)
{
    BIO* const read = ssl ? SSL_get_rbio(ssl) : nullptr;
    if (!BudgetMethod::get().made(read))
        return;
    m_state = stateOf(read);
    if (!m_state)
        return;
    m_state->bounded = true;
    // Each Turn starts from a full LIMIT, so the budget never carries over between turns.
    m_state->left = LIMIT;
}

TlsReadBudget::Turn::~Turn()
{
    // Reads after the Turn ignore the remaining count, since bounded alone enables the limit.
    if (m_state)
        m_state->bounded = false;
}

#include <tavrin_control_client/accept_loop.hpp>

#include <cerrno>

namespace tavrin_control_client {

bool accept_error_is_per_connection(const boost::system::error_code& ec) noexcept {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    // accept(2) on Linux: already-pending network errors of the new socket
    // are passed on and should be treated like EAGAIN by retrying.
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool accept_error_is_resource_shortage(const boost::system::error_code& ec) noexcept {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace tavrin_control_client

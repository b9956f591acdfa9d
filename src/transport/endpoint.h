// Endpoint: what owners and handlers see of a link that moves Messages.
#ifndef KELPO_TRANSPORT_ENDPOINT_H_
#define KELPO_TRANSPORT_ENDPOINT_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "codec/message.h"
#include "transport/send_gate.h"

namespace kelpo_schema::transport {

using wire::Message;

class Endpoint {
 public:
  // Runs on the endpoint's I/O thread for each decoded message; must not
  // throw and must not stop the endpoint.
  using MessageHandler = std::function<void(Message, Endpoint*)>;
  // The batched form: runs on the I/O thread once per read pass with every
  // message that pass decoded, in order. It may move the messages out; the
  // endpoint empties the vector afterwards and reuses it. Same rules as the
  // message handler.
  using BatchHandler = std::function<void(std::vector<Message>&, Endpoint*)>;
  // Runs on the I/O thread, at most once, when the link is gone for good.
  using CloseHandler = std::function<void(Endpoint*)>;

  virtual ~Endpoint() = default;
  virtual void Start(MessageHandler on_message, CloseHandler on_closed) = 0;
  virtual void Send(const Message& message) = 0;
  virtual void Stop() = 0;
  virtual void SetStreamPolicy(StreamPolicy policy) = 0;
  virtual void RequestBulkFlush() = 0;
  virtual bool Stalled() const = 0;
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_ENDPOINT_H_

/*
 * Emits the one compiled copy of the chat connection's line reader.
 */
#include "chat/line_reader.h"

namespace chorusdeck {

template class BasicLineReader<Connection>;

}  // namespace chorusdeck

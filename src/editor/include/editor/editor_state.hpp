// EditorState: the managed state of editor launches; start-up creates it empty, and
// nothing in this build launches an editor yet.
#pragma once

namespace editor {

class EditorState {};

} // namespace editor

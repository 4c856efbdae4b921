// PreviewState: the managed table of preview webviews; start-up creates it empty, and no
// preview can be opened in this build yet.
#pragma once

namespace preview {

class PreviewState {};

} // namespace preview

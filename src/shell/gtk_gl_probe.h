// What the window's display offers for drawing with GL, asked before the web view is made.
#pragma once

namespace dosarin {

// Whether the display's GL is drawn by the processor (Mesa's software rasterizer: Xvfb,
// remote sessions, machines without a graphics driver) or missing. Measured under Xvfb,
// WebKitGTK's GPU compositing on the software rasterizer drew the alarm panel slower than its
// software drawing (first alarm 1.6 s against 0.5 s, a small box's frame p90 780 ms against
// 14 ms), and without GL at all it fails outright. Where the display has a graphics
// driver the choice is left to WebKitGTK.
bool glIsSoftwareOrMissing();

}  // namespace dosarin

"""Two damped waves: the line figure of the tutorial."""
import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

# Chinese text (an edited title, say) is drawn with the CJK font the set-up
# installs; Latin text keeps DejaVu Sans.
plt.rcParams["font.family"] = ["DejaVu Sans", "Noto Sans CJK JP"]

xs = [i / 20 for i in range(201)]
fast = [math.exp(-x / 4) * math.sin(2 * x) for x in xs]
slow = [math.exp(-x / 6) * math.cos(x) for x in xs]

fig, ax = plt.subplots(figsize=(4, 3))
ax.plot(xs, fast, label="fast", color="tab:blue")
ax.plot(xs, slow, label="slow", color="tab:orange", linestyle="--")
ax.set_xlabel("time (s)")
ax.set_ylabel("amplitude")
ax.set_title("Damped waves")
ax.legend()
fig.tight_layout()
fig.savefig("wave.pdf", metadata={"CreationDate": None, "ModDate": None})

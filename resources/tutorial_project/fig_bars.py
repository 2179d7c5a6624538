"""Counts per group: the bar figure of the tutorial."""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

# Chinese text (an edited title, say) is drawn with the CJK font the set-up
# installs; Latin text keeps DejaVu Sans.
plt.rcParams["font.family"] = ["DejaVu Sans", "Noto Sans CJK JP"]

groups = ["A", "B", "C", "D"]
counts = [7, 12, 5, 9]

fig, ax = plt.subplots(figsize=(4, 3))
ax.bar(groups, counts, color="tab:green")
ax.set_xlabel("group")
ax.set_ylabel("count")
ax.set_title("Counts per group")
fig.tight_layout()
fig.savefig("bars.pdf", metadata={"CreationDate": None, "ModDate": None})

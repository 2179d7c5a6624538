#include "quorvel/agentrunner/convertprompts.h"

#include "core/strutil.h"

namespace quorvel::convertprompts {

namespace {

bool name_char(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

std::string py_string(const std::string& s) {
  const bool dq = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  const char q = dq ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\' || c == q) out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + q;
}

bool present(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return true;
}

const char* const MARKER_LINE = "回答第一行以 QUORVEL_NEEDS_INPUT: 开头（标记词、冒号和一个空格），后跟一句话";

std::string with_marker(const char* before, const char* after) {
  return std::string(before) + MARKER_LINE + after;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Replaces the leading "<old>. " of a numbered requirement by "<now>. ".
std::string renumber(const std::string& text, int old, int now) {
  const std::string prefix = std::to_string(old) + ". ";
  if (!core::starts_with(text, prefix)) throw PackError("硬性要求的序号前缀不是 '" + prefix + "'");
  return std::to_string(now) + ". " + text.substr(prefix.size());
}

}  // namespace

std::vector<Placeholder> placeholders(const std::string& text) {
  std::vector<Placeholder> out;
  size_t i = 0;
  while ((i = text.find('{', i)) != std::string::npos) {
    size_t j = i + 1;
    while (j < text.size() && name_char(text[j])) ++j;
    if (j > i + 1 && j < text.size() && text[j] == '}') {
      out.push_back({i, j + 1 - i, text.substr(i + 1, j - i - 1)});
      i = j + 1;
    } else {
      ++i;
    }
  }
  return out;
}

std::string py_literal(const Json& v) {
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) return py_string(v.get<std::string>());
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + py_literal(v[i]);
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out += (first ? "" : ", ") + py_string(it.key()) + ": " + py_literal(it.value());
      first = false;
    }
    return out + "}";
  }
  return v.dump();
}

std::string names_literal(const std::set<std::string>& names) {
  return py_literal(Json(std::vector<std::string>(names.begin(), names.end())));
}

std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return py_literal(value);
}

std::string render_text(const std::string& name, const std::string& text, const std::set<std::string>& allowed,
                        const Json& values) {
  std::set<std::string> missing;
  for (const auto& n : allowed)
    if (!values.is_object() || !values.contains(n)) missing.insert(n);
  if (!missing.empty()) throw PackError(name + " 缺占位符的值：" + names_literal(missing));
  std::string out;
  size_t at = 0;
  for (const auto& f : placeholders(text)) {
    if (!allowed.count(f.name)) continue;
    out.append(text, at, f.pos - at);
    out += value_text(values[f.name]);
    at = f.pos + f.len;
  }
  out.append(text, at, std::string::npos);
  return out;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& template_placeholders() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"intro", {"library"}},
      {"target", {"script", "target"}},
      {"reference", {"reference"}},
      {"rules_heading", {}},
      {"acceptance", {}},
      {"rule_keep_data", {}},
      {"rule_matplotlib", {}},
      {"rule_size", {}},
      {"rule_scope", {}},
      {"rule_write_fail", {}},
      {"rule_write_tool", {"tool"}},
      {"rule_windows_shell", {}},
      {"rule_foreign_no_search", {"language"}},
      {"pillow_table", {}},
      {"svg_table", {}},
      {"note", {"project_root"}},
      {"intro_foreign", {"language"}},
      {"rule_foreign_steps", {}},
      {"rule_foreign_mapping_r", {}},
      {"rule_foreign_mapping_matlab", {}},
      {"rule_foreign_needs_input", {}},
      {"fix_no_matplotlib", {"target"}},
      {"fix_no_figure", {"target"}},
      {"fix_run_failed", {"target", "detail"}},
      {"fix_target_missing", {"target"}},
      {"fix_extra_files", {"files"}},
  };
  return table;
}

const std::map<std::string, std::string, std::less<>>& templates() {
  static const std::map<std::string, std::string, std::less<>> texts = {
      {"intro",
       "你在为一篇论文的图表脚本（Python）生成「可编辑的 Matplotlib 版本」。原脚本用 {library} "
       "把图直接画成了图片，外部系统无法再逐元素编辑它。"},
      {"target", "原脚本：{script}（当前工作目录里的只读副本，不要修改它）。请新建且只新建一个文件：{target}。"},
      {"reference",
       "原脚本画出的图片的参考副本：{reference}（只读）。让新图的尺寸、字号、配色、标注位置尽量与它一致。"},
      {"rules_heading", "硬性要求："},
      {"acceptance",
       "交付与验收顺序：先交付可运行的可编辑候选，再单独判断视觉保真度。先读入口脚本和所需的项目数据与辅助模块，"
       "写完整的代码，再用 check 验证实际运行和全部输出；缺少的 Python 包交给应用的依赖准备、确认与续跑，"
       "绝不为绕过报错删掉需要它的计算；保留数据读取、计算定义、单位、类别顺序、数学含义、原有逻辑与文字以及图的数量；"
       "真实数据缺失或科学方法没有可靠的等价实现时，明确请求输入，绝不编造数据或做出看起来相似的结果；"
       "需要用户提供文件时，给出完整、可直接运行的命令、在哪里运行以及输出文件名，命令必须真的写出所说的文件"
       "（如果它只打印到控制台，说明怎样把输出保存下来），不得声称任何文件已经导出；请求输入的最终回答只保留缺什么、"
       "前提条件、完整命令和需要提供哪些文件。视觉验收是另一回事：尺寸、字体、配色、版面和相机信息沿用原脚本和所给的参考，"
       "而没有给出的渲染器默认值、字形像素、刻度端点和抗锯齿不是可运行候选的前提；这些未知项使用目标库的公开接口和明确写出的默认值，"
       "并在候选的注释和最终回答里列为待核对的差异；不得把替代的色图说成原来的色图，也不得声称像素级或科学上完全一致；"
       "通过了运行检查的代码不要为了消除边缘像素差异反复重写，也不要重新实现原生渲染器；整个脚本能画出图、"
       "且没有已知的数据、语义或缺页问题时，立即交付，不要为最终说明再改一轮，有最终检查入口时使用它；"
       "颜色或几何编码科学数据时，保留数据、归一化范围、类别映射和三维深度；每个候选在采用前仍由用户审阅并确认。"},
      {"rule_keep_data",
       "1. 数据读取与计算（读文件、拟合、统计）保持原样，只把绘图部分换成 Matplotlib：ROOT 或 RooFit 的拟合仍由 ROOT 完成，"
       "数据点从 RooPlot、RooCurve 或 RooHist 中取出再用 Matplotlib 画；Pillow 画的热图用 imshow 或 pcolormesh 重现，"
       "包括色标、格子标注、标题和脚注；原脚本写出的数据、CSV 和图片文件（包括写在数据文件旁边的）保持原来的路径和文件名，"
       "不要省掉，也不要只留在内存里——校验运行会把这些写入重定向到候选的暂存区，不会碰项目。"},
      {"rule_matplotlib",
       "2. 图必须用 matplotlib 生成，并通过 Figure.savefig(...) 按原来的输出文件名和格式写出；图的数量、分开的页面及其顺序逐一保持"
       "（不要合并成子图，不要丢掉后面的输出）；绘图代码放在顶层，或放在只由 if __name__ == '__main__': main() 启动的 main() 里，"
       "绝不在导入时无条件调用（应用选择 main 入口时那样会画两遍）；禁止用 PIL、OpenCV、plotly、ROOT 画布或手工拼接的 SVG 文本作图。"},
      {"rule_size",
       "3. 根据已知信息设置输出尺寸（figsize × dpi）、字号和文字位置，像素差异另作视觉验收；原脚本给了字体文件就沿用它："
       "用 font_manager.fontManager.addfont 注册，用 FontProperties(fname=...).get_name() 读出它真实的字体族名，"
       "再按族名并以原来的字重和字形选用，保留逐字形回退，绝不把字体文件直接绑定到所画的文字上；字体路径相对原脚本解析，"
       "绝不写成指向临时候选目录的绝对路径；字体存在时，不用相似的字体或猜测的字体度量代替它。"},
      {"rule_scope", "4. 不要运行脚本（渲染与校验由外部系统负责）；不要修改工作目录里的其他任何文件，只写上面那一个新文件。"},
      {"rule_write_fail", "如果写入目标文件失败（权限被拒等），直接说明失败原因并停止，不要换到别的位置写。"},
      {"rule_write_tool",
       "只能调用 MCP 工具 {tool} 写目标文件，它的参数 content 是一次写完的整个脚本；不要用文件编辑工具、apply_patch "
       "或命令写它；工具报告失败时，说明它给出的原因并停止，不要尝试别的方式或位置。"},
      {"rule_windows_shell",
       "这台机器是 Windows：命令在 cmd.exe 里运行，PowerShell 无法启动，所以不要用 Get-Content、Get-ChildItem 之类的 "
       "PowerShell 命令；读文件用 type，列目录用 dir，搜索文本用 findstr。"},
      {"rule_foreign_no_search",
       "这台机器上不运行 {language}，不要查找 {language} 的安装或源码，不要做全盘 / "
       "主目录范围的搜索；只在当前工作目录和给出的原项目目录里读文件。"},
      {"pillow_table",
       with_marker(
           "Pillow 到 Matplotlib 的对应（Pillow 的原点在左上角，y 轴向下，坐标要翻转）：\n"
           "- ImageDraw 的 line、rectangle、ellipse 和 polygon 对应 ax.plot 以及 Rectangle、Ellipse 和 Polygon 图块；"
           "保持画布像素坐标时用 ax.set_xlim(0, W); ax.set_ylim(H, 0)，或换算 y = H - y；逐一核对像素中心、包含端点的边界、"
           "线宽和绘制顺序（先 paste 后描边的顺序不能调换），核对自动线条对齐与显式半像素放置的差别，绝不无故给所有坐标加 0.5，"
           "并用 check 返回的像素图检查一像素宽的线和网格交点。\n"
           "- ImageDraw 的 text 配合 ImageFont 对应 ax.text，字号 pt = px × 72 / dpi；保持原 anchor 的含义（水平默认的 la "
           "是左-上升线，不是字形可见部分的左上角，所以不能简单写成 va='top'）；用原字体的 getmetrics、getbbox 或 textbbox "
           "量出基线和字形偏移，单行横排文字用原 anchor 与 ls（左-基线）之间的包围盒差值求出基线原点，不要从浮点步进去猜；"
           "字形整形、字距、微调和亚像素取整带来的剩余像素差异列出来供视觉审阅，绝不用挪动或拆分文字、关闭整形、换字体或嵌入字形位图来消除；"
           "阿拉伯文连写、双向文字、组合附加符号和 OpenType 连字保持完整的逻辑文字串（不反转字符串、不逐字排版、不对已整形的文字再整形）；"
           "先检查目标 Matplotlib 的文字整形能力，并通过整个 Text 的公开字体特性和语言属性使用它；缺少这种能力时，"
           "报告为需要一个具备该能力的兼容环境，并给出验证它的命令，绝不悄悄换成逐字绘制。\n"
           "- Pillow 仍可以读图片和量字体，但文字和图形最终必须是可编辑的 Matplotlib 对象，绝不是预先画好的位图。\n"
           "- Image.new((w, h), color) 对应 figsize 为 (w / dpi, h / dpi)、该 dpi 的图，背景色设在 figure 和 axes 上，"
           "并用 ax.axis(\"off\") 和 fig.subplots_adjust(0, 0, 1, 1)。\n"
           "- 已有照片（Image.open、paste）对应 ax.imshow(np.asarray(img), extent=...)，extent 以像素为单位；"
           "真实照片的裁剪、缩放、旋转、滤镜、alpha 蒙版和混合可以在 imshow 之前仍由 Pillow 完成，这不等于把文字、图形或整张图栅格化。\n"
           "- 只有计算、内容语义或所需的可编辑对象无法保持时才停止：",
           "，说明是哪一步、为什么，并且不写新文件。")},
      {"svg_table",
       with_marker(
           "手写 SVG 到 Matplotlib 的对应（原脚本自己拼出 SVG 文本并写出 .svg 文件；SVG 的原点在左上角，y 轴向下）：\n"
           "- 先弄清每个元素的坐标是怎样从数据算出来的，再在数据坐标里从数据重画（ax.plot、ax.bar、ax.fill_between、ax.imshow 等），"
           "保留原来的刻度、坐标轴标签和范围，不要照抄算好的像素坐标。\n"
           "- 只有必须照抄画布坐标时：svg 元素的 width、height 和 viewBox 给出 figsize 为 (W / dpi, H / dpi) 的图，"
           "用一个铺满它的 axes（fig.add_axes([0, 0, 1, 1])、ax.set_xlim(0, W)、ax.set_ylim(H, 0)、ax.axis(\"off\")）；"
           "line、polyline 和 path 元素对应 ax.plot 或 PathPatch，rect、circle、ellipse 和 polygon 对应同名的图块，"
           "fill、stroke、stroke-width 和 opacity 对应 facecolor、edgecolor、linewidth 和 alpha（像素宽度按 pt = px × 72 / dpi 换算），"
           "组的变换逐层折算进坐标。\n"
           "- text 元素对应 ax.text：text-anchor 的 start、middle、end 对应 ha 的 left、center、right，默认的 dominant baseline "
           "对应 va=\"baseline\"，字号同样换算，字体族保留。\n"
           "- 渐变、滤镜、裁剪路径和内嵌位图没有可靠的对应时停止：",
           "，说明是哪一项、为什么，并且不写文件。\n"
           "- 原脚本写出的数据表和汇总照样写出，图本身用 Figure.savefig 按原来的 .svg 文件名保存。")},
      {"note",
       "注意：当前工作目录是工作副本；原项目目录 {project_root} 只供只读参考（数据文件、同目录模块在那里），"
       "不要在原项目目录里创建或修改任何文件——写好的新文件由外部系统校验后，经用户确认才放进项目。"},
      {"intro_foreign",
       "你在为一篇论文的图表脚本生成「可编辑的 Matplotlib 版本」。原脚本是用 {language} 写的；任务是把它的数据读取、"
       "计算和绘图用 Python 改写成可编辑的 Matplotlib 版本。Quorvel 不会运行 {language} 脚本，"
       "所以新脚本必须自己读数据、算出结果并画出图。"},
      {"rule_foreign_steps",
       "1. 按原来的顺序逐步移植（读数据、整理、筛选与分组、统计与拟合、绘图），数据路径照原样保留（相对路径仍是相对路径），"
       "使用最直接、可核对的 Python 等价写法，不要顺带优化，也不要改变科学含义；原脚本写出的数据、CSV 和图片文件保持原来的路径和文件名，"
       "不要省掉，也不要只留在内存里；先读所给的本地辅助定义；逐一核对默认参数、分位数定义、样本方差还是总体方差、缺失值、"
       "筛选与聚合的先后、类别水平和图例顺序，绝不假设同名函数的默认值相同；保留数学标注、求和上下限、坐标轴、透明度以及二维或三维几何；"
       "check 通过只说明新脚本能运行并画出图，不说明计算或图像是忠实的。"},
      {"rule_foreign_mapping_r",
       with_marker(
           "2. R 到 Python 的常用对应：read.csv、readr::read_csv 和 readxl::read_excel 对应 pandas 的读取函数；dplyr 的动词对应 "
           "pandas 的索引、assign 以及 groupby 加 agg；lm 和 glm 对应 statsmodels 的公式接口；ggplot 的 geom_point、geom_line、"
           "geom_col、geom_errorbar、geom_boxplot 和 geom_histogram 对应 scatter、plot、bar、errorbar、boxplot 和 hist；"
           "loess 平滑对应 statsmodels 的 lowess，span 映射为 frac 并在代码注释里写明；分面对应 subplots；log10 刻度对应对数坐标轴；"
           "ggsave 的 width、height（英寸）和 dpi 对应 figsize 和 dpi。因子水平、顺序和未使用的水平不在 CSV 里，"
           "绝不从数据集名称、字母顺序或出现顺序去猜：先读项目里的元数据，否则停止并请求该变量的水平和是否有序（",
           "），给出导出该变量的命令 base::dput(..., file='metadata.txt') 和导出数据的 utils::write.csv，"
           "每个函数用它自己的命名空间（writeLines 在 base 里，不在 utils 里）。箱线图统计量用 fivenum 的 Tukey 铰链，"
           "离群值只改变须线的端点，缺口的置信区间用原来的非缺失个数和铰链间距。plotmath 按显示出来的内容翻译"
           "（调用里的 name=value 是参数标签，name==value 才是等式；求和、乘积和积分的上下限只取真正的操作数），"
           "保留正体、斜体和粗体、上下标、分式、间距和括号，用 R 当前的字体族而不是 TeX 默认的全斜体，保持 frac、over 和 atop "
           "的真实大小（Matplotlib 的 \\frac 会缩小，用 \\dfrac 或给出明确样式的 \\genfrac 得到全尺寸），保持 phantom "
           "的真实宽度、高度和深度，用可编辑的 Text、Line 和 Patch 对象组合，并检查每一页的实际渲染。R 的颜色名通过 col2rgb 解析，"
           "不用 Matplotlib 里同样拼写的颜色名（grey 和 gray 是 #BEBEBE，green 是 #00FF00，grey50 是 #7F7F7F），"
           "数字颜色取决于 R 当前的调色板。")},
      {"rule_foreign_mapping_matlab",
       "2. MATLAB 到 Python 的常用对应：readtable、readmatrix、csvread 和 xlsread 对应 pandas 的读取函数；plot、scatter、"
       "errorbar、bar、histogram 和 boxplot 对应 Axes 的相应方法；坐标轴标签、标题、图例、范围和网格对应相应的设置方法；"
       "subplot 和 tiledlayout 对应 subplots；polyfit 和 polyval 对应 numpy；fitlm 对应 statsmodels 的 ols 公式；"
       "linspace 和 meshgrid 对应 numpy。每一处都核对从 1 开始的下标、按列存储的矩阵以及逐元素的 .^ 和 .*；"
       "不要照抄颜色简写字母（MATLAB 的 g 是 RGB(0,1,0)）；线条颜色顺序、每个坐标区的色图、LUT 长度、CLim、CDataMapping "
       "和 alpha 分别保留；自动 CLim 来自实际映射的 CData，等值线按实际画出的层级着色；三维的 XData、YData、ZData "
       "和投影即使是俯视图也要保留；版面和相机来自已知的 Units、Position、View、Projection、纵横比和相机数据，"
       "否则使用目标库的公开默认值并列为待核对项，不要把相似的版面说成完全一致；普通 z 轴朝上的视图里 Matplotlib 的方位角"
       "等于 MATLAB 的方位角减 90，自定义相机由真实的视线和上方向向量推出；二维 pcolor 没有给出时不要设等比例；"
       "图的尺寸优先取自参考文件，不要混用屏幕位置、磅值和导出 dpi；保留显式设置的字体、刻度、网格和曲面颜色；"
       "三维曲面用普通的 Axes3D 和 Poly3DCollection 对象，不要改写投影或自制画家算法；flat 着色取第一个顶点的颜色；"
       "三角剖分、边线、字形像素和抗锯齿的差异要列出来，绝不用关闭抗锯齿、模糊或贴位图来掩盖；默认色图取决于 MATLAB 的版本"
       "（R2019b 起 256 项，之前 64 项，parula 本身也变过），所以优先用项目提供的 RGB 数组，绝不用几个控制点、viridis "
       "或相似的色图冒充 parula；无法确定时照样交付候选，写明所用的色图供审阅，并保留 CData、CLim 和色标数值；"
       "可以请用户在原图窗口里运行 version('-release') 和 cmap=colormap(ax)，再用 writematrix(cmap,'colormap.csv') 导出，"
       "针对正确的坐标区，每个坐标区一个文件。"},
      {"rule_foreign_needs_input",
       with_marker("3. 数据或计算含义所需的输入缺失，或 Python 没有可靠的一一对应方法（例如某种特定的混合效应模型、"
                   "特殊的非参数检验、某个包自带的拟合器）时，不做近似，不给相似的结果：停止，",
                   "，写明是哪一步（原脚本的函数名）、缺少什么证据或可靠实现、怎样获得，并且不写任何替代结果；"
                   "写出草稿或做过 check 之后也是如此；能运行的草稿不会把未解决的含义差异变成成功；只有视觉默认值或像素差异未知时，"
                   "按上面的交付与验收顺序交付候选，不要使用这个标记。")},
      {"fix_no_matplotlib", "{target} 里没有 import matplotlib；改成用 matplotlib 绘图。"},
      {"fix_no_figure", "{target} 跑完后没有捕获到任何 Matplotlib 图；确认它用 matplotlib.pyplot 创建了 Figure 并 savefig 了。"},
      {"fix_run_failed", "{target} 运行时出错：{detail}。修正它（数据读取沿用原脚本的写法）。"},
      {"fix_target_missing", "新文件 {target} 没有写出来（或是空的）；在当前工作目录里创建它。"},
      {"fix_extra_files", "工作目录里除了新文件还改动了 {files}；把它们恢复成原样，只写那一个新文件。"},
  };
  return texts;
}

std::string render(const std::string& name, const Json& values) {
  auto t = templates().find(name);
  auto p = template_placeholders().find(name);
  if (t == templates().end() || p == template_placeholders().end()) throw PackError("未知模板：" + name);
  return render_text(name, t->second, std::set<std::string>(p->second.begin(), p->second.end()), values);
}

std::vector<std::string> convert_requirements() {
  return {render("acceptance"), render("rule_keep_data"), render("rule_matplotlib"), render("rule_size")};
}

std::string convert_prompt(const PromptRequest& r) {
  std::string display;
  if (r.source_language == "r") display = "R";
  else if (r.source_language == "matlab") display = "MATLAB";
  else if (r.source_language != "python") throw PackError("未知的来源语言：" + py_literal(Json(r.source_language)));
  const bool foreign = !display.empty();
  const std::string write_rule = r.write_tool ? render("rule_write_tool", {{"tool", WRITE_TOOL}}) : render("rule_write_fail");
  std::vector<std::string> lines;
  if (foreign) lines.push_back(render("intro_foreign", {{"language", display}}));
  else lines.push_back(render("intro", {{"library", r.library.value_or("")}}));
  lines.push_back(render("target", {{"script", r.script}, {"target", r.target}}));
  if (r.reference) lines.push_back(render("reference", {{"reference", *r.reference}}));
  lines.push_back("");
  lines.push_back(render("rules_heading"));
  lines.push_back(render("acceptance"));
  if (!foreign) {
    lines.push_back(render("rule_keep_data"));
    lines.push_back(render("rule_matplotlib"));
    lines.push_back(render("rule_size"));
    lines.push_back(render("rule_scope"));
    lines.push_back("5. " + write_rule);
    if (r.windows) lines.push_back("6. " + render("rule_windows_shell"));
  } else {
    lines.push_back(render("rule_foreign_steps"));
    lines.push_back(render(r.source_language == "r" ? "rule_foreign_mapping_r" : "rule_foreign_mapping_matlab"));
    lines.push_back(render("rule_foreign_needs_input"));
    lines.push_back(renumber(render("rule_matplotlib"), 2, 4));
    lines.push_back(renumber(render("rule_size"), 3, 5));
    lines.push_back(renumber(render("rule_scope"), 4, 6));
    lines.push_back("7. " + render("rule_foreign_no_search", {{"language", display}}));
    lines.push_back("8. " + write_rule);
    if (r.windows) lines.push_back("9. " + render("rule_windows_shell"));
  }
  if (!foreign && r.library) {
    const std::string lib = core::to_lower_unicode(*r.library);
    if (lib == "pillow") {
      lines.push_back("");
      lines.push_back(render("pillow_table"));
    } else if (lib == "svg") {
      lines.push_back("");
      lines.push_back(render("svg_table"));
    }
  }
  lines.push_back("");
  lines.push_back(render("note", {{"project_root", r.project_root}}));
  return join_lines(lines);
}

std::optional<std::string> convert_fix_text(std::string_view check_id, std::string_view reason_code,
                                            const Json& observed) {
  const Json& t = core::json_at(observed, "target");
  const Json target = present(t) ? t : Json("新文件");
  if (check_id == "candidate.matplotlib" && reason_code == "no_matplotlib_import")
    return render("fix_no_matplotlib", {{"target", target}});
  if (check_id == "render.capture" && reason_code == "no_matplotlib_figure")
    return render("fix_no_figure", {{"target", target}});
  if (check_id == "render.capture" && reason_code == "run_failed") {
    const Json& detail = core::json_at(observed, "detail");
    const Json& code = core::json_at(observed, "code");
    std::string d = present(detail) ? value_text(detail) : present(code) ? value_text(code) : "";
    d = core::utf8_prefix(d, 300);
    return render("fix_run_failed", {{"target", target}, {"detail", d}});
  }
  if (check_id == "candidate.target" && reason_code == "target_missing")
    return render("fix_target_missing", {{"target", target}});
  if (check_id == "candidate.tree" && reason_code == "other_file_changed")
    return render("fix_extra_files", {{"files", core::json_at(observed, "files")}});
  return std::nullopt;
}

}  // namespace quorvel::convertprompts

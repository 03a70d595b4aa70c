import { createRoot } from "react-dom/client";
import { nativeApi } from "./api";
import { App } from "./App";
import { createPage } from "./page";
import "./styles.css";

const root = document.getElementById("root");
if (root) createRoot(root).render(<App page={createPage(nativeApi)} />);
